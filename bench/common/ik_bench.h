// The image kernel brought up for a benchmark: host functions, a region
// below 2 GiB as the driver maps it, every context of the pipe, and the
// teardown.
#pragma once

#include <sys/mman.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "img_dsp.h"
#include "simsoc_lowmem.h"

namespace bench
{

class IkBench
{
      public:
	explicit IkBench(img_dsp_pipe_info pipe) : pipe_(pipe)
	{
		static const img_dsp_math_functions math = {exp_of, sqrt_of, pow_of, round_of};
		static const img_dsp_mem_functions mem = {malloc, free, memset, memcpy, memcmp};
		vors_img_dsp_register_math_functions(&math);
		vors_img_dsp_register_mem_functions(&mem);
		vors_img_dsp_register_ioctl(answer_zero);
		arch_.BufNum = 1;
		arch_.PipeNum = 1;
		arch_.Pipes[0] = &pipe_;
		// The size is asked for only after the buffer count, the pipe count and the pipe pointer
		// are set in arch_, so those three must be filled first.
		size_ = (uint32_t)vors_img_dsp_query_arch_mem_size(&arch_);
		region_ = simsoc_mmap_low(size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1);
		arch_.MemAddr = (uint64_t)(uintptr_t)region_;
		arch_.MemSize = size_;
		vors_img_dsp_set_mem_addr(arch_.MemAddr, 0xA0000000u, size_);
		vors_img_dsp_init_arch(&arch_);
		// Contexts 0 to CtxNum-1 of the one pipe are each set up, with the same id given as both
		// arguments; a CtxNum of 0 sets up none.
		for (uint8_t c = 0; c < pipe_.CtxNum; c++) {
			img_dsp_ctx_id cid{pipe_.Pipe, c, {}};
			vors_img_dsp_init_ctx(0, &cid, &cid);
		}
	}
	~IkBench()
	{
		// The arch is torn down while its region is still mapped.
		vors_img_dsp_deinit_arch();
		munmap(region_, size_);
	}
	// A copy would unmap the same region a second time and leave arch_.Pipes[0] pointing into the
	// other object.
	IkBench(const IkBench &) = delete;
	IkBench &operator=(const IkBench &) = delete;

	static img_dsp_mode mode()
	{
		img_dsp_mode m{};
		m.AlgoMode = DSP_IMG_CORE_ALGO_MODE_LISO;
		m.BatchId = IMG_DSP_BATCH_NONE;
		return m;
	}

      private:
	// Every ioctl the kernel makes reports success without reaching any device.
	static int answer_zero(int, unsigned long, void *)
	{
		return 0;
	}
	static double exp_of(double v)
	{
		return std::exp(v);
	}
	static double sqrt_of(double v)
	{
		return std::sqrt(v);
	}
	static double pow_of(double a, double b)
	{
		return std::pow(a, b);
	}
	static double round_of(double v)
	{
		return std::round(v);
	}

	// arch_.Pipes[0] points at this member.
	img_dsp_pipe_info pipe_;
	img_dsp_arch_info arch_{};
	void *region_ = nullptr;
	uint32_t size_ = 0;
};

} // namespace bench
