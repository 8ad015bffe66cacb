// SPDX-License-Identifier: GPL-2.0
/*
 * anaprobe: the board's analog input, read through the SoC's SAR ADC, as
 * the misc device /dev/anaprobe.
 *
 * ioctl 0 takes one conversion and stores its 8-bit result as a 32-bit
 * integer at the argument; ioctl 1 is accepted and does nothing.
 */
#include <linux/delay.h>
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
#define ANAPROBE_MUX_BASE	0xFE1F0000UL
#define ANAPROBE_ADC_BASE	0xFE1B0000UL

/* Pin multiplexing of the two ADC input pins: bit 0 clear selects the ADC. */
#define ANAPROBE_MUX_PIN0	0x15C
#define ANAPROBE_MUX_PIN1	0x160
#define ANAPROBE_MUX_ADC	0x00000001

#define ANAPROBE_ADC_CONFIG	0x00
#define ANAPROBE_ADC_RESULT	0x0C
#define ANAPROBE_ADC_ENABLE	0x10
#define ANAPROBE_ADC_ACK	0x18
#define ANAPROBE_ADC_START	0x1C

#define ANAPROBE_CONFIG_VALUE	0xFF0201FF
#define ANAPROBE_START_VALUE	0x0000000F
#define ANAPROBE_RESULT_MASK	0x000000FF
#define ANAPROBE_CONVERSION_MS	10

#define ANAPROBE_CMD_READ	0
#define ANAPROBE_CMD_NOP	1

/*
 * Held across every register sequence: the read-modify-writes of open and a
 * whole conversion, so that two callers never interleave start and result.
 */
static DEFINE_MUTEX(anaprobe_lock);

/* The only place that turns a block and an offset into a register address. */
static inline void __iomem *anaprobe_reg(unsigned long base, unsigned int off)
{
#ifdef QUIB_SIM_REGS
	return simsoc_block(base) + off;
#else
	return (void __iomem *)(base + off);
#endif
}

/* 32-bit read-modify-write: the other bits belong to other pins. */
static inline void anaprobe_rmw32(unsigned long base, unsigned int off,
				  u32 clear, u32 set)
{
	void __iomem *reg = anaprobe_reg(base, off);

	writel((readl(reg) & ~clear) | set, reg);
}

/* Repeated on every open: the pins may have been given to another function. */
static int anaprobe_open(struct inode *inode, struct file *file)
{
	mutex_lock(&anaprobe_lock);
	anaprobe_rmw32(ANAPROBE_MUX_BASE, ANAPROBE_MUX_PIN0, ANAPROBE_MUX_ADC, 0);
	anaprobe_rmw32(ANAPROBE_MUX_BASE, ANAPROBE_MUX_PIN1, ANAPROBE_MUX_ADC, 0);
	writel(ANAPROBE_CONFIG_VALUE, anaprobe_reg(ANAPROBE_ADC_BASE, ANAPROBE_ADC_CONFIG));
	writel(1, anaprobe_reg(ANAPROBE_ADC_BASE, ANAPROBE_ADC_ENABLE));
	mutex_unlock(&anaprobe_lock);
	return 0;
}

static int anaprobe_close(struct inode *inode, struct file *file)
{
	return 0;
}

static long anaprobe_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	u32 value;

	switch (cmd) {
	case ANAPROBE_CMD_READ:
		mutex_lock(&anaprobe_lock);
		writel(ANAPROBE_START_VALUE, anaprobe_reg(ANAPROBE_ADC_BASE, ANAPROBE_ADC_START));
		msleep(ANAPROBE_CONVERSION_MS);
		value = readl(anaprobe_reg(ANAPROBE_ADC_BASE, ANAPROBE_ADC_RESULT));
		writel(1, anaprobe_reg(ANAPROBE_ADC_BASE, ANAPROBE_ADC_ACK));
		mutex_unlock(&anaprobe_lock);
		/* A reading that never reached the caller must not look delivered. */
		if (put_user(value & ANAPROBE_RESULT_MASK, (u32 __user *)arg))
			return -EFAULT;
		return 0;
	case ANAPROBE_CMD_NOP:
		return 0;
	default:
		return -ENOIOCTLCMD;
	}
}

static const struct file_operations anaprobe_fops = {
	.owner		= THIS_MODULE,
	.open		= anaprobe_open,
	.release	= anaprobe_close,
	.unlocked_ioctl	= anaprobe_ioctl,
};

static struct miscdevice anaprobe_dev = {
	.minor	= MISC_DYNAMIC_MINOR,
	.name	= "anaprobe",
	.fops	= &anaprobe_fops,
};

int __init init_module(void)
{
	if (misc_register(&anaprobe_dev)) {
		printk("could not register anaprobe device \n");
		return -1;
	}
	printk("anaprobe driver init successful! \n");
	return 0;
}

void __exit cleanup_module(void)
{
	/* Cannot fail for a registered device; older kernels still return an int. */
	misc_deregister(&anaprobe_dev);
	printk("deregister anaprobe \n");
}

MODULE_LICENSE("GPL");
