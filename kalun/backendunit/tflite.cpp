/*
 * Turns model bytes into per-id entries, each holding a TensorFlow Lite interpreter, and runs jobs
 * on them. A load unwraps a service container if there is one and has the helper trial the bytes.
 * It then builds the model and interpreter under modelsMutex_, allocates tensors and reports each
 * input and output tensor's metadata. A job copies its entry under the same mutex and binds the
 * client buffers to the interpreter's tensors: mapped buffers in place, the others through the
 * entry's aligned scratch. It then allocates again, invokes, and copies read/write outputs back.
 */
#include "kalun/backendunit/tflite.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <tensorflow/lite/util.h>

#include "kalun/allocator/memfd.h"
#include "kalun/log.h"

namespace kalun::backendunit
{

const std::map<TfLiteType, int32_t> tfLiteTypeToDataType = {
    {kTfLiteFloat32, KALUN_TENSOR_DATA_TYPE_FLOAT32}, {kTfLiteInt32, KALUN_TENSOR_DATA_TYPE_INT32},
    {kTfLiteUInt8, KALUN_TENSOR_DATA_TYPE_UINT8},     {kTfLiteInt64, KALUN_TENSOR_DATA_TYPE_INT64},
    {kTfLiteBool, KALUN_TENSOR_DATA_TYPE_BOOL},       {kTfLiteInt16, KALUN_TENSOR_DATA_TYPE_INT16},
    {kTfLiteInt8, KALUN_TENSOR_DATA_TYPE_INT8},       {kTfLiteFloat16, KALUN_TENSOR_DATA_TYPE_FLOAT16},
};

// Handed to the model builder below, so verification complaints from every load reach the error
// log.
TFLite::ErrorReporterLog TFLite::errorReporter;

namespace
{

// The interpreter's arena and our custom allocations share this alignment.
constexpr uintptr_t kTensorAlignment = 64;
// checkFdProps passes a buffer that has either bit; bindTensors prefers mapping when both are set.
constexpr uint32_t kSupportedFdProps = KALUN_FD_PROP_READWRITE | KALUN_FD_PROP_MAP;

// With function "loadModelVirtual" and text "Set 2 thread(s)" this gives the TensorFlow Lite log
// prefix followed by "loadModelVirtual(): Set 2 thread(s)".
std::string debugText(const char *function, const std::string &text)
{
	return std::string(logprefix::kTFLite) + function + "(): " + text;
}

void checkNoParams(const ParameterMap &params)
{
	// Any entry at all is refused, whatever its key.
	if (!params.empty())
		throw std::invalid_argument("Additional parameters are not supported");
}

// A container of the right kind yields its embedded model; anything else is
// taken as a raw model and left for TensorFlow Lite to verify.
ConstByteSpan pickModelBytes(const container::ModelContainer *root, ConstByteSpan model)
{
	if (!root || root->model_type() != container::ContainedModel::TFLiteModel)
		return model;
	const container::TFLiteModel *wrapped = root->model_as_TFLiteModel();
	if (!wrapped)
		return model;
	// Verification lets a model table without its bytes through; there is
	// nothing to load in that case.
	const flatbuffers::Vector<uint8_t> *data = wrapped->data();
	if (!data)
		throw std::invalid_argument("Model container holds no TensorFlow Lite model data");
	// The span points into the caller's bytes rather than a copy, so those bytes must outlive
	// whatever reads it.
	return ConstByteSpan(data->data(), data->size());
}

TensorMetadata describeTensor(const TfLiteTensor &tensor)
{
	// Types missing from the map are described as unspecified but still need a size below; a type
	// whose size TensorFlow Lite does not know is refused.
	auto type = tfLiteTypeToDataType.find(tensor.type);
	const int32_t dataType =
	    type == tfLiteTypeToDataType.end() ? KALUN_TENSOR_DATA_TYPE_UNSPECIFIED : type->second;
	std::vector<size_t> dims;
	if (tensor.dims)
		for (int i = 0; i < tensor.dims->size; ++i)
			dims.push_back(static_cast<size_t>(static_cast<uint64_t>(tensor.dims->data[i])));
	size_t elementSize = 0;
	if (tflite::GetSizeOfType(nullptr, tensor.type, &elementSize) != kTfLiteOk)
		throw std::runtime_error("Invalid tensor type.");
	// Row-major byte pitches: the last is one row of the innermost dimension, each earlier one the
	// next pitch times its own dimension. For float32 dims 1x224x224x3 the element size is 4,
	// giving pitches 602112, 602112, 2688, 12; a scalar gets none.
	std::vector<size_t> pitches(dims.size());
	if (!dims.empty()) {
		pitches.back() = elementSize * dims.back();
		// i is decremented before the body, so the loop covers size-2 down to 0 and does not run
		// for a single dimension.
		for (size_t i = dims.size() - 1; i-- > 0;)
			pitches[i] = pitches[i + 1] * dims[i];
	}
	if (!tensor.name)
		throw std::runtime_error("Model tensor has no name");
	// The byte count is TensorFlow Lite's own, not recomputed from dims and pitches.
	return TensorMetadata(dataType, KALUN_TENSOR_LAYOUT_UNSPECIFIED, std::move(dims), std::move(pitches),
	                      tensor.bytes, tensor.name);
}

std::vector<TensorMetadata> describeTensors(const tflite::Interpreter &interpreter,
                                            const std::vector<int> &indices, const char *error)
{
	std::vector<TensorMetadata> descriptions;
	for (int index : indices) {
		// The index is range-checked before the lookup; a bad index or a null tensor raises the
		// caller's message, which tells inputs from outputs.
		if (index < 0 || static_cast<size_t>(index) >= interpreter.tensors_size())
			throw std::runtime_error(error);
		const TfLiteTensor *tensor = interpreter.tensor(index);
		if (!tensor)
			throw std::runtime_error(error);
		descriptions.push_back(describeTensor(*tensor));
	}
	return descriptions;
}

TfLiteTensor *boundTensor(tflite::Interpreter &interpreter, int index)
{
	TfLiteTensor *tensor = nullptr;
	if (index >= 0 && static_cast<size_t>(index) < interpreter.tensors_size())
		tensor = interpreter.tensor(index);
	if (!tensor)
		throw std::runtime_error("Got invalid TfLiteTensor");
	return tensor;
}

} // namespace

int TFLite::ErrorReporterLog::Report(const char *format, va_list args)
{
	char *text = nullptr;
	if (vasprintf(&text, format, args) < 0)
		throw std::invalid_argument("Encoding error in format");
	// Owns the vasprintf text so it is freed even if logging throws.
	std::unique_ptr<char, decltype(&free)> owned(text, &free);
	// Every complaint goes out at error level, whatever it says.
	log::error(owned.get());
	return 0;
}

// Inputs and outputs both draw on the shared memfd allocator.
TFLite::TFLite()
    : BackEndUnit(allocator::MemFd::getShared(), allocator::MemFd::getShared()),
      supportedInputFdProps_(kSupportedFdProps), supportedOutputFdProps_(kSupportedFdProps)
{
}

TFLite::~TFLite()
{
	// Processing is stopped before the entries are dropped, and the clear takes the mutex like
	// every other use of the map.
	stopProcessingQueues();
	std::lock_guard<std::mutex> lock(modelsMutex_);
	models_.clear();
}

int32_t TFLite::getMinModelFormatVersion() const
{
	return 1;
}

BackEndUnit::TensorMetadataLists TFLite::loadModelVirtual(ConstByteSpan model, uint64_t modelId,
                                                          const ParameterMap &params)
{
	// The copy goes into a shared vector so the rest of the load is the same as for shared bytes.
	return loadSharedModelVirtual(
	    std::make_shared<const std::vector<uint8_t>>(model.begin(), model.end()), modelId, params);
}

BackEndUnit::TensorMetadataLists
TFLite::loadSharedModelVirtual(std::shared_ptr<const std::vector<uint8_t>> model, uint64_t modelId,
                               const ParameterMap &params)
{
	checkNoParams(params);
	// The span views the vector itself; moving the shared pointer into the entry later does not
	// move the vector, so whole and bytes stay valid.
	const ConstByteSpan whole(*model);
	const ConstByteSpan bytes = pickModelBytes(verifyModelContainer(whole), whole);
	// Before anything of the model is built in this process.
	modelCheck_.check(bytes);

	// If any step below throws, this entry is dropped and the map is left as it was.
	ModelEntry entry;
	entry.modelData = std::move(model);

	// Held for the whole build, so jobs and deletes on this unit wait for it.
	std::lock_guard<std::mutex> lock(modelsMutex_);
	// TensorFlow Lite's own flat buffer verification, run in this process after the helper's trial
	// passed.
	entry.model = tflite::FlatBufferModel::VerifyAndBuildFromBuffer(
	    reinterpret_cast<const char *>(bytes.data()), bytes.size(), nullptr, &errorReporter);
	if (!entry.model)
		throw std::runtime_error("Could not verify and build model from buffer");
	entry.interpreter = buildInterpreter(*entry.model);
	if (!entry.interpreter)
		throw std::runtime_error("Could not build an interpreter of the model");
	tflite::Interpreter &interpreter = *entry.interpreter;
	interpreter.SetNumThreads(kThreads);
	KALUN_LOG_DEBUG(debugText("loadModelVirtual", "Set " + std::to_string(kThreads) + " thread(s)"));
	if (interpreter.AllocateTensors() != kTfLiteOk)
		throw std::runtime_error("Could not allocate tensors");

	// Read after allocation, so each tensor's byte count is the one the interpreter settled on.
	TensorMetadataLists lists;
	lists.first = describeTensors(interpreter, interpreter.inputs(), "Invalid input tensor");
	lists.second = describeTensors(interpreter, interpreter.outputs(), "Invalid output tensor");

	// One empty scratch vector per tensor; bindReadWrite sizes each on the first job that needs
	// it.
	entry.inputBuffers = std::make_shared<ScratchList>(interpreter.inputs().size());
	entry.outputBuffers = std::make_shared<ScratchList>(interpreter.outputs().size());
	// An id already present is replaced; jobs holding the old entry keep it alive until they end.
	models_[modelId] = std::move(entry);
	return lists;
}

std::shared_ptr<const std::vector<uint8_t>> TFLite::modelBytes(uint64_t modelId)
{
	std::lock_guard<std::mutex> lock(modelsMutex_);
	auto it = models_.find(modelId);
	// A copy of the shared pointer, so the bytes outlive a later delete for as long as the caller
	// holds it.
	return it == models_.end() ? nullptr : it->second.modelData;
}

void TFLite::deleteModelVirtual(uint64_t modelId)
{
	std::lock_guard<std::mutex> lock(modelsMutex_);
	auto it = models_.find(modelId);
	if (it == models_.end())
		throw ModelNotFound(modelId);
	// Erasing drops only the map's references; a running job's copy keeps the interpreter and
	// bytes until it ends.
	models_.erase(it);
}

void TFLite::checkFdProps(const std::vector<Tensor> &inputs, const std::vector<Tensor> &outputs) const
{
	// A buffer passes when its properties share any bit with the supported set; with both bits
	// supported, only a buffer with neither is refused.
	for (const Tensor &tensor : inputs)
		if (!(tensor.getBuffer()->getFdProps() & supportedInputFdProps_))
			throw std::invalid_argument(unsupportedFdPropsText("Input", supportedInputFdProps_));
	for (const Tensor &tensor : outputs)
		if (!(tensor.getBuffer()->getFdProps() & supportedOutputFdProps_))
			throw std::invalid_argument(
			    unsupportedFdPropsText("Output", supportedOutputFdProps_));
}

void TFLite::bindMapped(tflite::Interpreter &interpreter, int index, Buffer &buffer, MappingList &mappings)
{
	TfLiteTensor *tensor = boundTensor(interpreter, index);
	// The mapping joins the list before the alignment check, so it is still released with the list
	// if the check throws.
	mappings.push_back(buffer.cpuAccess(tensor->bytes, PROT_READ | PROT_WRITE));
	uint8_t *data = mappings.back().get();
	if (reinterpret_cast<uintptr_t>(data) % kTensorAlignment != 0)
		throw std::runtime_error("Mapped buffer is not aligned properly");
	// The interpreter then reads or writes the client's memory itself, so mapped outputs need no
	// copy afterwards.
	const TfLiteCustomAllocation allocation{data, tensor->bytes};
	if (interpreter.SetCustomAllocationForTensor(index, allocation, 0) != kTfLiteOk)
		throw std::runtime_error("Could not register custom alloc for tensor");
}

void TFLite::bindReadWrite(tflite::Interpreter &interpreter, int index, Buffer &buffer,
                           std::vector<uint8_t> &scratch, bool isInput)
{
	TfLiteTensor *tensor = boundTensor(interpreter, index);
	// Sized only when empty: later jobs reuse the size from the tensor's first job, plus room for
	// alignment.
	if (scratch.empty())
		scratch.resize(tensor->bytes + kTensorAlignment);
	const uintptr_t start = reinterpret_cast<uintptr_t>(scratch.data());
	// Rounds up past start to a multiple of 64, always moving 1 to 64 bytes: start 0x1000 or
	// 0x1010 both give 0x1040. The tensor then ends at most at start + 64 + bytes, inside the
	// scratch.
	uint8_t *data = reinterpret_cast<uint8_t *>((start + kTensorAlignment) & ~(kTensorAlignment - 1));
	const TfLiteCustomAllocation allocation{data, tensor->bytes};
	if (interpreter.SetCustomAllocationForTensor(index, allocation, 0) != kTfLiteOk)
		throw std::runtime_error("Could not register read/write buffer for TFlite tensor");
	// Only inputs are read from the client now; outputs are copied out by writeOutputs after the
	// run.
	if (isInput)
		buffer.read(ByteSpan(data, tensor->bytes));
}

void TFLite::bindTensors(tflite::Interpreter &interpreter, const std::vector<int> &indices,
                         const std::vector<Tensor> &tensors, ScratchList &scratch, MappingList &mappings,
                         bool isInput)
{
	// scratch was sized from the model's tensor count at load, so this also checks the job against
	// the model.
	if (tensors.size() != indices.size() || scratch.size() != indices.size())
		throw std::invalid_argument("Number of tensors does not match the model");
	for (size_t i = 0; i < tensors.size(); ++i) {
		Buffer &buffer = *tensors[i].getBuffer();
		const uint32_t props = buffer.getFdProps();
		// Mapping wins when a buffer offers both, avoiding a copy.
		if (props & KALUN_FD_PROP_MAP)
			bindMapped(interpreter, indices[i], buffer, mappings);
		else if (props & KALUN_FD_PROP_READWRITE)
			bindReadWrite(interpreter, indices[i], buffer, scratch[i], isInput);
		else
			throw std::invalid_argument(unsupportedFdPropsText("Input", kSupportedFdProps));
	}
}

void TFLite::writeOutputs(tflite::Interpreter &interpreter, const std::vector<Tensor> &outputs)
{
	const std::vector<int> &indices = interpreter.outputs();
	// Relies on bindTensors having matched outputs.size() to the model's outputs.
	for (size_t i = 0; i < outputs.size(); ++i) {
		Buffer &buffer = *outputs[i].getBuffer();
		// Mapped outputs were written in place by the interpreter.
		if (buffer.getFdProps() & KALUN_FD_PROP_MAP)
			continue;
		if (!(buffer.getFdProps() & KALUN_FD_PROP_READWRITE))
			throw std::invalid_argument(
			    unsupportedFdPropsText("Output", supportedOutputFdProps_));
		const TfLiteTensor *tensor = boundTensor(interpreter, indices[i]);
		// tensor->data points at the aligned scratch that bindReadWrite registered.
		buffer.write(ConstByteSpan(static_cast<const uint8_t *>(tensor->data.data), tensor->bytes));
	}
}

void TFLite::runJobVirtual(uint64_t modelId, const std::vector<Tensor> &inputs,
                           const std::vector<Tensor> &outputs, const ParameterMap &params)
{
	checkNoParams(params);
	checkFdProps(inputs, outputs);

	// The job works on its own references from here, so a delete running
	// meanwhile cannot free what it uses.
	ModelEntry entry;
	{
		std::lock_guard<std::mutex> lock(modelsMutex_);
		auto it = models_.find(modelId);
		if (it == models_.end())
			throw ModelNotFound(modelId);
		entry = it->second;
	}
	tflite::Interpreter &interpreter = *entry.interpreter;

	// Declared after the entry so that mapped buffers are let go before the
	// entry's references.
	MappingList inputMappings;
	MappingList outputMappings;
	bindTensors(interpreter, interpreter.inputs(), inputs, *entry.inputBuffers, inputMappings, true);
	bindTensors(interpreter, interpreter.outputs(), outputs, *entry.outputBuffers, outputMappings, false);
	// Custom allocations take effect through AllocateTensors, so it runs after every tensor is
	// bound and before Invoke.
	if (interpreter.AllocateTensors() != kTfLiteOk)
		throw std::runtime_error("Could not allocate/refresh tensors");

	KALUN_LOG_DEBUG(debugText("runJobVirtual", "Starting job..."));
	if (interpreter.Invoke() != kTfLiteOk)
		throw std::runtime_error("Failure when invoking interpreter");
	KALUN_LOG_DEBUG(debugText("runJobVirtual", "Job done"));

	// Runs after Invoke, while the mappings are still held, to copy read/write outputs to the
	// clients.
	writeOutputs(interpreter, outputs);
}

} // namespace kalun::backendunit
