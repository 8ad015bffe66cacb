// SPDX-License-Identifier: GPL-2.0
/*
 * lampctl: the board's red LED as the misc device /dev/lampctl.
 *
 * ioctl 1 reads one byte at the argument: 1 drives the LED pin high, 0
 * drives it low. The pin is driven low as soon as the module is loaded.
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
#define LAMPCTL_MUX_BASE	0xFE1F0000UL
#define LAMPCTL_GPIO_BASE	0xFE2B0000UL

/* Pin multiplexing of the LED pin: bit 0 set selects GPIO. */
#define LAMPCTL_MUX_PIN		0x0FC
#define LAMPCTL_MUX_GPIO	0x00000001

/* GPIO pin 7: direction bit 7 set = output; the data address selects the pin. */
#define LAMPCTL_GPIO_DIR	0x400
#define LAMPCTL_GPIO_DATA	(4 << 7)
#define LAMPCTL_PIN_BIT		0x80
#define LAMPCTL_LEVEL_HIGH	0x000000FF
#define LAMPCTL_LEVEL_LOW	0x00000000

#define LAMPCTL_CMD_SET		1

/*
 * Held across every register sequence, so that the read-modify-writes of
 * concurrent callers do not lose each other's bits.
 */
static DEFINE_MUTEX(lampctl_lock);

/* The only place that turns a block and an offset into a register address. */
static inline void __iomem *lampctl_reg(unsigned long base, unsigned int off)
{
#ifdef QUIB_SIM_REGS
	return simsoc_block(base) + off;
#else
	return (void __iomem *)(base + off);
#endif
}

/* 32-bit read-modify-write: the other bits belong to other pins. */
static inline void lampctl_rmw32(unsigned long base, unsigned int off,
				 u32 clear, u32 set)
{
	void __iomem *reg = lampctl_reg(base, off);

	writel((readl(reg) & ~clear) | set, reg);
}

/* Byte-wide read-modify-write, as the GPIO direction register takes it. */
static inline void lampctl_rmw8(unsigned long base, unsigned int off,
				u8 clear, u8 set)
{
	void __iomem *reg = lampctl_reg(base, off);

	writeb((readb(reg) & ~clear) | set, reg);
}

static void lampctl_select_gpio(void)
{
	lampctl_rmw32(LAMPCTL_MUX_BASE, LAMPCTL_MUX_PIN, 0, LAMPCTL_MUX_GPIO);
}

/* Makes the pin an output and drives it; the data address touches pin 7 only. */
static void lampctl_drive(u32 level)
{
	lampctl_rmw8(LAMPCTL_GPIO_BASE, LAMPCTL_GPIO_DIR, 0, LAMPCTL_PIN_BIT);
	writel(level, lampctl_reg(LAMPCTL_GPIO_BASE, LAMPCTL_GPIO_DATA));
}

/* Repeated on every open: the pin may have been given to another function. */
static int lampctl_open(struct inode *inode, struct file *file)
{
	mutex_lock(&lampctl_lock);
	lampctl_select_gpio();
	mutex_unlock(&lampctl_lock);
	return 0;
}

static int lampctl_close(struct inode *inode, struct file *file)
{
	return 0;
}

static long lampctl_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	u8 value;
	u32 level;

	switch (cmd) {
	case LAMPCTL_CMD_SET:
		/* A value that never arrived must not switch the LED. */
		if (get_user(value, (u8 __user *)arg))
			return -EFAULT;
		if (value == 1)
			level = LAMPCTL_LEVEL_HIGH;
		else if (value == 0)
			level = LAMPCTL_LEVEL_LOW;
		else
			return -ENOIOCTLCMD;
		mutex_lock(&lampctl_lock);
		lampctl_drive(level);
		mutex_unlock(&lampctl_lock);
		return 0;
	default:
		return -ENOIOCTLCMD;
	}
}

static const struct file_operations lampctl_fops = {
	.owner		= THIS_MODULE,
	.open		= lampctl_open,
	.release	= lampctl_close,
	.unlocked_ioctl	= lampctl_ioctl,
};

static struct miscdevice lampctl_dev = {
	.minor	= MISC_DYNAMIC_MINOR,
	.name	= "lampctl",
	.fops	= &lampctl_fops,
};

int __init init_module(void)
{
	if (misc_register(&lampctl_dev)) {
		printk("could not register lampctl device \n");
		return -1;
	}
	/* The LED is off from load on, before anyone opens the device. */
	mutex_lock(&lampctl_lock);
	lampctl_select_gpio();
	lampctl_drive(LAMPCTL_LEVEL_LOW);
	mutex_unlock(&lampctl_lock);
	printk("lampctl driver init successful! \n");
	return 0;
}

void __exit cleanup_module(void)
{
	/* Cannot fail for a registered device; older kernels still return an int. */
	misc_deregister(&lampctl_dev);
	printk("deregister lampctl \n");
}

MODULE_LICENSE("GPL");
