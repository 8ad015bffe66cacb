// SPDX-License-Identifier: GPL-2.0
/*
 * simsoc: plain memory standing in for the SoC register blocks that the
 * board drivers address, shown to user space through debugfs so that a
 * test can preset registers and check what a driver wrote.
 *
 * /sys/kernel/debug/simsoc/<base> (for example fe1f0000) is the 4 KiB
 * block of that fixed virtual address, read and written at file offsets.
 * Writing a name to /sys/kernel/debug/simsoc/squat registers an empty misc
 * device of that name, so that a driver of the same name fails to register;
 * writing an empty line removes it again.
 */
#include <linux/debugfs.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "simsoc.h"

#define SIMSOC_BLOCK_SIZE	4096
#define SIMSOC_NAME_MAX		32

struct simsoc_block_info {
	unsigned long base;
	const char *name;
	u8 *mem;		/* owned; SIMSOC_BLOCK_SIZE bytes */
};

static struct simsoc_block_info simsoc_blocks[] = {
	{ 0xFE1F0000UL, "fe1f0000" },	/* pin multiplexing */
	{ 0xFE1B0000UL, "fe1b0000" },	/* SAR ADC */
	{ 0xFE240000UL, "fe240000" },	/* GPIO, Wi-Fi key on pin 0 */
	{ 0xFE250000UL, "fe250000" },	/* GPIO, alarm input on pin 2 */
	{ 0xFE2B0000UL, "fe2b0000" },	/* GPIO, red LED on pin 7 */
};

static struct dentry *simsoc_dir;

/* Serialises the squat device's registration against concurrent writers. */
static DEFINE_MUTEX(simsoc_squat_lock);
static char simsoc_squat_name[SIMSOC_NAME_MAX];

static const struct file_operations simsoc_squat_dev_fops = {
	.owner	= THIS_MODULE,
};

static struct miscdevice simsoc_squat_dev = {
	.minor	= MISC_DYNAMIC_MINOR,
	.name	= simsoc_squat_name,
	.fops	= &simsoc_squat_dev_fops,
};

static bool simsoc_squatting;

void __iomem *simsoc_block(unsigned long base)
{
	size_t i;

	for (i = 0; i < ARRAY_SIZE(simsoc_blocks); i++)
		if (simsoc_blocks[i].base == base)
			return (void __force __iomem *)simsoc_blocks[i].mem;
	/* A driver addressing a block that is not simulated is a driver bug. */
	BUG();
}
EXPORT_SYMBOL_GPL(simsoc_block);

static ssize_t simsoc_block_read(struct file *file, char __user *buf,
				 size_t len, loff_t *pos)
{
	struct simsoc_block_info *block = file->private_data;

	return simple_read_from_buffer(buf, len, pos, block->mem, SIMSOC_BLOCK_SIZE);
}

static ssize_t simsoc_block_write(struct file *file, const char __user *buf,
				  size_t len, loff_t *pos)
{
	struct simsoc_block_info *block = file->private_data;

	return simple_write_to_buffer(block->mem, SIMSOC_BLOCK_SIZE, pos, buf, len);
}

static const struct file_operations simsoc_block_fops = {
	.owner	= THIS_MODULE,
	.open	= simple_open,
	.read	= simsoc_block_read,
	.write	= simsoc_block_write,
	.llseek	= default_llseek,
};

static void simsoc_unsquat(void)
{
	if (simsoc_squatting)
		misc_deregister(&simsoc_squat_dev);
	simsoc_squatting = false;
}

static ssize_t simsoc_squat_write(struct file *file, const char __user *buf,
				  size_t len, loff_t *pos)
{
	char name[SIMSOC_NAME_MAX];
	int err;

	if (len >= sizeof(name))
		return -EINVAL;
	if (copy_from_user(name, buf, len))
		return -EFAULT;
	name[len] = '\0';
	strim(name);

	mutex_lock(&simsoc_squat_lock);
	simsoc_unsquat();
	err = 0;
	if (name[0]) {
		strscpy(simsoc_squat_name, name, sizeof(simsoc_squat_name));
		simsoc_squat_dev.minor = MISC_DYNAMIC_MINOR;
		err = misc_register(&simsoc_squat_dev);
		simsoc_squatting = !err;
	}
	mutex_unlock(&simsoc_squat_lock);
	return err ? err : len;
}

static const struct file_operations simsoc_squat_fops = {
	.owner	= THIS_MODULE,
	.write	= simsoc_squat_write,
};

static void simsoc_free_blocks(void)
{
	size_t i;

	for (i = 0; i < ARRAY_SIZE(simsoc_blocks); i++) {
		kfree(simsoc_blocks[i].mem);
		simsoc_blocks[i].mem = NULL;
	}
}

static int __init simsoc_init(void)
{
	size_t i;

	for (i = 0; i < ARRAY_SIZE(simsoc_blocks); i++) {
		simsoc_blocks[i].mem = kzalloc(SIMSOC_BLOCK_SIZE, GFP_KERNEL);
		if (!simsoc_blocks[i].mem)
			goto err_free_blocks;
	}
	/* debugfs failures are not fatal to the blocks, only to the test. */
	simsoc_dir = debugfs_create_dir("simsoc", NULL);
	for (i = 0; i < ARRAY_SIZE(simsoc_blocks); i++)
		debugfs_create_file(simsoc_blocks[i].name, 0600, simsoc_dir,
				    &simsoc_blocks[i], &simsoc_block_fops);
	debugfs_create_file("squat", 0200, simsoc_dir, NULL, &simsoc_squat_fops);
	return 0;

err_free_blocks:
	simsoc_free_blocks();
	return -ENOMEM;
}

static void __exit simsoc_exit(void)
{
	debugfs_remove_recursive(simsoc_dir);
	mutex_lock(&simsoc_squat_lock);
	simsoc_unsquat();
	mutex_unlock(&simsoc_squat_lock);
	simsoc_free_blocks();
}

module_init(simsoc_init);
module_exit(simsoc_exit);
MODULE_LICENSE("GPL");
