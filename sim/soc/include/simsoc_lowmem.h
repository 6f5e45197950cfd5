/*
 * Memory mapped below 2 GiB, for the simulated device memory and the DSP's
 * test regions: their addresses go into 32-bit fields as the device's do,
 * and the DSP's own view of memory starts above them (0xA0000000).
 *
 * x86-64 has MAP_32BIT for this. Other processors (the camera's arm64) have
 * no such flag, but the kernel takes an address hint where nothing is
 * mapped, and the lowest 2 GiB are empty in a 64-bit process: hints are tried
 * upward until one lands, and a mapping that lands elsewhere is given back.
 * Header only, so that tests and benchmarks need not link the simulated SoC.
 */
#ifndef SIMSOC_LOWMEM_H
#define SIMSOC_LOWMEM_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>

static inline void *simsoc_mmap_low(size_t size, int prot, int flags, int fd)
{
#ifdef MAP_32BIT
	return mmap(NULL, size, prot, flags | MAP_32BIT, fd, 0);
#else
	const uintptr_t limit = (uintptr_t)1 << 31;
	const uintptr_t step = (uintptr_t)1 << 26;
	for (uintptr_t at = (uintptr_t)1 << 28; size <= limit && at <= limit - size; at += step) {
		void *p = mmap((void *)at, size, prot, flags, fd, 0);
		if (p == MAP_FAILED)
			return p;
		if ((uintptr_t)p <= limit - size)
			return p;
		munmap(p, size);
	}
	errno = ENOMEM;
	return MAP_FAILED;
#endif
}

#endif
