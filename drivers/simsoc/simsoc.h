/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Simulated register blocks of the board's SoC, for running the board
 * drivers on a kernel without that SoC.
 */
#ifndef QUIB_SIMSOC_H
#define QUIB_SIMSOC_H

#include <linux/compiler.h>

/*
 * The simulated block that stands for the board kernel's fixed virtual
 * address @base (0xFE1F0000, 0xFE1B0000, 0xFE240000, 0xFE250000 or
 * 0xFE2B0000). Valid while the simsoc module is loaded, which the module
 * loader guarantees for every module that calls this.
 */
void __iomem *simsoc_block(unsigned long base);

#endif
