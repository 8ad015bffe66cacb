// SPDX-License-Identifier: GPL-2.0
/*
 * tripin: the board's external alarm input as the misc device /dev/tripin.
 *
 * ioctl 0 stores one byte at the argument: 1 when the input pin reads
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
#define TRIPIN_MUX_BASE		0xFE1F0000UL
#define TRIPIN_GPIO_BASE	0xFE250000UL

/* Pin multiplexing of the alarm pin: bits 2..0 clear select GPIO. */
#define TRIPIN_MUX_PIN		0x084
#define TRIPIN_MUX_FUNC		0x00000007

/* GPIO pin 2: direction bit 2 clear = input; the data address selects the pin. */
#define TRIPIN_GPIO_DIR		0x400
#define TRIPIN_GPIO_DATA	(4 << 2)
#define TRIPIN_PIN_BIT		0x04

#define TRIPIN_CMD_READ		0

/*
 * Held across every register sequence, so that the read-modify-writes of
 * concurrent callers do not lose each other's bits.
 */
static DEFINE_MUTEX(tripin_lock);

/* The only place that turns a block and an offset into a register address. */
static inline void __iomem *tripin_reg(unsigned long base, unsigned int off)
{
#ifdef QUIB_SIM_REGS
	return simsoc_block(base) + off;
#else
	return (void __iomem *)(base + off);
#endif
}

/* 32-bit read-modify-write: the other bits belong to other pins. */
static inline void tripin_rmw32(unsigned long base, unsigned int off,
				u32 clear, u32 set)
{
	void __iomem *reg = tripin_reg(base, off);

	writel((readl(reg) & ~clear) | set, reg);
}

/* Byte-wide read-modify-write, as the GPIO direction register takes it. */
static inline void tripin_rmw8(unsigned long base, unsigned int off,
			       u8 clear, u8 set)
{
	void __iomem *reg = tripin_reg(base, off);

	writeb((readb(reg) & ~clear) | set, reg);
}

/* Repeated on every open: the pin may have been given to another function. */
static int tripin_open(struct inode *inode, struct file *file)
{
	mutex_lock(&tripin_lock);
	tripin_rmw32(TRIPIN_MUX_BASE, TRIPIN_MUX_PIN, TRIPIN_MUX_FUNC, 0);
	mutex_unlock(&tripin_lock);
	return 0;
}

static int tripin_close(struct inode *inode, struct file *file)
{
	return 0;
}

static long tripin_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	u8 value;

	switch (cmd) {
	case TRIPIN_CMD_READ:
		/* The pin is made an input on every reading, not once at open. */
		mutex_lock(&tripin_lock);
		tripin_rmw8(TRIPIN_GPIO_BASE, TRIPIN_GPIO_DIR, TRIPIN_PIN_BIT, 0);
		value = readb(tripin_reg(TRIPIN_GPIO_BASE, TRIPIN_GPIO_DATA)) ? 1 : 0;
		mutex_unlock(&tripin_lock);
		/* A reading that never reached the caller must not look delivered. */
		if (put_user(value, (u8 __user *)arg))
			return -EFAULT;
		return 0;
	default:
		return -ENOIOCTLCMD;
	}
}

static const struct file_operations tripin_fops = {
	.owner		= THIS_MODULE,
	.open		= tripin_open,
	.release	= tripin_close,
	.unlocked_ioctl	= tripin_ioctl,
};

static struct miscdevice tripin_dev = {
	.minor	= MISC_DYNAMIC_MINOR,
	.name	= "tripin",
	.fops	= &tripin_fops,
};

int __init init_module(void)
{
	if (misc_register(&tripin_dev)) {
		printk("could not register tripin device \n");
		return -1;
	}
	printk("tripin driver init successful  ! \n");
	return 0;
}

void __exit cleanup_module(void)
{
	/* Cannot fail for a registered device; older kernels still return an int. */
	misc_deregister(&tripin_dev);
	printk("deregister tripin \n");
}

MODULE_LICENSE("GPL");
