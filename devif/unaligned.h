/*
 * Reads and writes of wider values at any byte address. Driver answers,
 * statistics, netlink messages and files place their fields where their
 * layout says, not where the processor's alignment wants them; a plain
 * dereference of such an address is undefined and the compiler may turn it
 * into load-pair, vector or exclusive instructions that fault on arm64.
 * memcpy into a local compiles to a single ordinary load where that is safe.
 * C and C++.
 */
#ifndef DEVIF_UNALIGNED_H
#define DEVIF_UNALIGNED_H

#include <stdint.h>
#include <string.h>

static inline uint16_t load_u16(const void *p)
{
	uint16_t v;
	memcpy(&v, p, sizeof v);
	return v;
}

static inline uint32_t load_u32(const void *p)
{
	uint32_t v;
	memcpy(&v, p, sizeof v);
	return v;
}

static inline uint64_t load_u64(const void *p)
{
	uint64_t v;
	memcpy(&v, p, sizeof v);
	return v;
}

static inline int16_t load_s16(const void *p)
{
	int16_t v;
	memcpy(&v, p, sizeof v);
	return v;
}

static inline int32_t load_s32(const void *p)
{
	int32_t v;
	memcpy(&v, p, sizeof v);
	return v;
}

static inline void store_u16(void *p, uint16_t v)
{
	memcpy(p, &v, sizeof v);
}

static inline void store_u32(void *p, uint32_t v)
{
	memcpy(p, &v, sizeof v);
}

#endif
