// The jobs of the end-to-end benchmark as a client application sets them
// up, shared by the benchmark and its client processes: a loaded model
// with service buffers allocated once and kept, and the request that runs
// it.
#pragma once

#include <libkalun.h>
#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "crop_scale_direct.h"
#include "tflite_models.h"

namespace bench
{

// These are the image side and channel count passed to convStackModel for the Conv job.
constexpr int kConvSize = 224;
constexpr int kConvChannels = 16;
constexpr int kSmallSide = 4;
// The small image is 4 x 4 x 3 = 48 bytes.
constexpr size_t kSmallSize = kSmallSide * kSmallSide * 3;

// out = in + 1, float [16].
inline std::vector<uint8_t> tinyAddModel()
{
	// The ADD op reads tensors 0 and 1 and writes tensor 2.
	kalun::test::OpSpec add{
	    tflite::BuiltinOperator_ADD,
	    {0, 1},
	    {2},
	    tflite::BuiltinOptions_AddOptions,
	    [](flatbuffers::FlatBufferBuilder &fb) { return tflite::CreateAddOptions(fb).Union(); }};
	// Tensor 1 is a constant of sixteen 1.0 values, so only tensor 0 is a graph input and only
	// tensor 2 is a graph output.
	return kalun::test::buildModel({{{{16}, tflite::TensorType_FLOAT32, "in"},
	                                 {{16},
	                                  tflite::TensorType_FLOAT32,
	                                  "one",
	                                  kalun::test::floatBytes(std::vector<float>(16, 1.0f))},
	                                 {{16}, tflite::TensorType_FLOAT32, "out"}},
	                                {0},
	                                {2},
	                                {add}});
}

// The error is taken by reference and cleared after its text is copied, which leaves the caller's
// pointer reset; a missing error or message gives "unknown error".
inline std::string errorText(kalunError *&error)
{
	std::string text = error && error->msg ? error->msg : "unknown error";
	kalunClearError(&error);
	return text;
}

// A cpu-proc image model's load parameters: the input of that size and
// format becomes an interleaved RGB image of the output size.
inline kalunMap *imageLoad(int inW, int inH, const char *inFormat, int outW, int outH)
{
	kalunMap *load = kalunCreateMap(nullptr);
	kalunMapSetIntArr2(load, "image.input.size", inW, inH, nullptr);
	kalunMapSetStr(load, "image.input.format", inFormat, nullptr);
	kalunMapSetIntArr2(load, "image.output.size", outW, outH, nullptr);
	kalunMapSetStr(load, "image.output.format", "rgb-interleaved", nullptr);
	return load;
}

// Owns a loaded model, its service-allocated tensors and one job request on a connection it does
// not own, all built once and then run repeatedly. Copying is deleted because release frees
// everything.
class Job
{
      public:
	// SmallScale: a 4x4 RGB image halved, the smallest job of the cpu-proc
	// unit, where what a job costs is nearly all the service's own.
	enum Kind { Tiny, Conv, CropScale, SmallScale };

	// Tiny and Conv keep load null, jobParams_ null and input empty. CropScale keeps its crop map
	// in jobParams_ for the life of the request.
	Job(kalunConnection *conn, Kind kind) : conn_(conn)
	{
		kalunMap *load = nullptr;
		std::vector<uint8_t> input;
		if (kind == CropScale) {
			load = imageLoad(kInW, kInH, "nv12", kOutW, kOutH);
			jobParams_ = kalunCreateMap(nullptr);
			kalunMapSetIntArr4(jobParams_, "image.input.crop", kCropX, kCropY, kCropW, kCropH,
			                   nullptr);
			input = frameBytes();
		} else if (kind == SmallScale) {
			load = imageLoad(kSmallSide, kSmallSide, "rgb-interleaved", kSmallSide / 2,
			                 kSmallSide / 2);
			input.assign(kSmallSize, 200);
		}
		// A throwing constructor runs no destructor, so this frees the load map and whatever setUp
		// had created before rethrowing.
		try {
			setUp(kind == Tiny || kind == Conv ? "cpu-tflite" : "cpu-proc",
			      kind == Tiny   ? tinyAddModel()
			      : kind == Conv ? kalun::test::convStackModel(kConvSize, kConvChannels)
			                     : std::vector<uint8_t>{},
			      load);
		} catch (...) {
			kalunDestroyMap(&load);
			release();
			throw;
		}
		kalunDestroyMap(&load);
		// The image is written at offset 0 into the service's own input buffer; Tiny and Conv
		// inputs are left untouched.
		if (!input.empty() &&
		    pwrite(inputFd(), input.data(), input.size(), 0) != ssize_t(input.size())) {
			release();
			throw std::runtime_error("input");
		}
	}
	~Job()
	{
		release();
	}
	Job(const Job &) = delete;
	Job &operator=(const Job &) = delete;

	int inputFd() const
	{
		return kalunGetTensorFd(inputs_[0], nullptr);
	}
	void setPriority(uint8_t priority)
	{
		kalunError *error = nullptr;
		if (!kalunSetJobRequestPriority(req_, priority, &error))
			throw std::runtime_error("priority: " + errorText(error));
	}
	// Runs the job synchronously; the failure's text, empty on success.
	std::string run()
	{
		kalunError *error = nullptr;
		if (kalunRunJob(conn_, req_, &error))
			return {};
		return "job: " + errorText(error);
	}

      private:
	// An empty model passes fd -1, which is how the cpu-proc jobs load; the device is index 0 of
	// the named kind.
	void setUp(const char *device, const std::vector<uint8_t> &model, kalunMap *load)
	{
		kalunError *error = nullptr;
		int fd = -1;
		if (!model.empty()) {
			fd = memfd_create("bench-model", MFD_CLOEXEC);
			if (fd < 0 || write(fd, model.data(), model.size()) != ssize_t(model.size()))
				throw std::runtime_error("model file");
		}
		model_ = kalunLoadModel(conn_, fd, kalunGetDevice(conn_, device, 0, nullptr), 1, "bench",
		                        load, &error);
		if (fd >= 0)
			close(fd);
		if (!model_)
			throw std::runtime_error("load: " + errorText(error));
		// The buffers are allocated readable, writable and mappable.
		const uint32_t props = KALUN_FD_PROP_READWRITE | KALUN_FD_PROP_MAP;
		inputs_ = kalunAllocModelInputs(conn_, model_, props, &numIn_, nullptr, &error);
		// Outputs are allocated only when inputs were, so one check of outputs_ covers both
		// allocations.
		outputs_ = inputs_ ? kalunAllocModelOutputs(conn_, model_, props, &numOut_, nullptr, &error)
		                   : nullptr;
		if (!outputs_)
			throw std::runtime_error("alloc: " + errorText(error));
		req_ = kalunCreateJobRequest(model_, inputs_, numIn_, outputs_, numOut_, jobParams_, &error);
		if (!req_)
			throw std::runtime_error("request: " + errorText(error));
	}
	void release()
	{
		// Teardown goes request first, then the tensors, then the model, deleted on the service
		// before its local handle is destroyed, and the job parameters last.
		kalunDestroyJobRequest(&req_);
		if (inputs_)
			kalunDestroyTensors(conn_, &inputs_, numIn_, nullptr);
		if (outputs_)
			kalunDestroyTensors(conn_, &outputs_, numOut_, nullptr);
		if (model_) {
			kalunDeleteModel(conn_, model_, nullptr);
			kalunDestroyModel(&model_);
		}
		kalunDestroyMap(&jobParams_);
	}

	// The connection is borrowed and is never disconnected here.
	kalunConnection *conn_;
	kalunMap *jobParams_ = nullptr;
	kalunModel *model_ = nullptr;
	kalunTensor **inputs_ = nullptr;
	kalunTensor **outputs_ = nullptr;
	size_t numIn_ = 0, numOut_ = 0;
	kalunJobRequest *req_ = nullptr;
};

} // namespace bench
