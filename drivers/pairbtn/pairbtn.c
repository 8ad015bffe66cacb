// SPDX-License-Identifier: GPL-2.0
/*
 * pairbtn: the board's Wi-Fi key button as the misc device /dev/pairbtn.
 *
 * ioctl 0 stores one byte at the argument: 1 when the button pin reads
 * high, 0 when it reads low.
 */
#include <linux/fs.h>
#include <linux/io.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/uaccess.h>

#ifdef QUIB_SIM_REGS
#include "../simsoc/simsoc.h"
#endif

/* Register blocks in the board kernel's fixed mapping of the SoC's I/O region. */
#define PAIRBTN_MUX_BASE	0xFE1F0000UL
#define PAIRBTN_GPIO_BASE	0xFE240000UL

/* Pin multiplexing of the key pin: bits 1..0 clear select GPIO. */
#define PAIRBTN_MUX_PIN		0x070
#define PAIRBTN_MUX_FUNC	0x00000003

/* GPIO pin 0: direction bit 0 clear = input; the data address selects the pin. */
#define PAIRBTN_GPIO_DIR	0x400
#define PAIRBTN_GPIO_DATA	(4 << 0)
#define PAIRBTN_PIN_BIT		0x01

#define PAIRBTN_CMD_READ	0

/*
 * Held across every register sequence, so that the read-modify-writes of
 * concurrent callers do not lose each other's bits.
 */
static DEFINE_MUTEX(pairbtn_lock);

/* The only place that turns a block and an offset into a register address. */
static inline void __iomem *pairbtn_reg(unsigned long base, unsigned int off)
{
#ifdef QUIB_SIM_REGS
	return simsoc_block(base) + off;
#else
	return (void __iomem *)(base + off);
#endif
}

/* 32-bit read-modify-write: the other bits belong to other pins. */
static inline void pairbtn_rmw32(unsigned long base, unsigned int off,
				u32 clear, u32 set)
{
	void __iomem *reg = pairbtn_reg(base, off);

	writel((readl(reg) & ~clear) | set, reg);
}

/* Byte-wide read-modify-write, as the GPIO direction register takes it. */
static inline void pairbtn_rmw8(unsigned long base, unsigned int off,
			       u8 clear, u8 set)
{
	void __iomem *reg = pairbtn_reg(base, off);

	writeb((readb(reg) & ~clear) | set, reg);
}

/* Repeated on every open: the pin may have been given to another function. */
static int pairbtn_open(struct inode *inode, struct file *file)
{
	mutex_lock(&pairbtn_lock);
	pairbtn_rmw32(PAIRBTN_MUX_BASE, PAIRBTN_MUX_PIN, PAIRBTN_MUX_FUNC, 0);
	mutex_unlock(&pairbtn_lock);
	return 0;
}

static int pairbtn_close(struct inode *inode, struct file *file)
{
	return 0;
}

static long pairbtn_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	u8 value;

	switch (cmd) {
	case PAIRBTN_CMD_READ:
		/* The pin is made an input on every reading, not once at open. */
		mutex_lock(&pairbtn_lock);
		pairbtn_rmw8(PAIRBTN_GPIO_BASE, PAIRBTN_GPIO_DIR, PAIRBTN_PIN_BIT, 0);
		value = readb(pairbtn_reg(PAIRBTN_GPIO_BASE, PAIRBTN_GPIO_DATA)) ? 1 : 0;
		mutex_unlock(&pairbtn_lock);
		/* A reading that never reached the caller must not look delivered. */
		if (put_user(value, (u8 __user *)arg))
			return -EFAULT;
		return 0;
	default:
		return -ENOIOCTLCMD;
	}
}

static const struct file_operations pairbtn_fops = {
	.owner		= THIS_MODULE,
	.open		= pairbtn_open,
	.release	= pairbtn_close,
	.unlocked_ioctl	= pairbtn_ioctl,
};

static struct miscdevice pairbtn_dev = {
	.minor	= MISC_DYNAMIC_MINOR,
	.name	= "pairbtn",
	.fops	= &pairbtn_fops,
};

int __init init_module(void)
{
	if (misc_register(&pairbtn_dev)) {
		printk("could not register pairbtn device \n");
		return -1;
	}
	printk("pairbtn driver init successful! \n");
	return 0;
}

void __exit cleanup_module(void)
{
	/* Cannot fail for a registered device; older kernels still return an int. */
	misc_deregister(&pairbtn_dev);
	printk("deregister pairbtn \n");
}

MODULE_LICENSE("GPL");
