/*
 * libkalun: the client library of the inference service kalun.
 *
 * A connection is one session in the service. Load a model onto one of the
 * connection's devices, describe its inputs and outputs as tensors whose
 * bytes lie in file descriptors (memfd or dma-buf), and run jobs on it. The
 * image pre-processing device "cpu-proc" takes its whole model from
 * parameters: its keys are listed at the end of this header.
 *
 * Building a client. From an install under prefix P:
 *   cc app.c $(pkg-config --cflags --libs libkalun)
 * with PKG_CONFIG_PATH=P/lib/pkgconfig when pkg-config does not search
 * there, and the library found at run time as any other (P/lib among the
 * linker's folders, or -Wl,-rpath,P/lib). From the build tree, without an
 * install, from the top of the source tree:
 *   cc -I libkalun/include app.c -L build/libkalun -lkalun -Wl,-rpath,$PWD/build/libkalun
 * or, with PKG_CONFIG_PATH=$PWD/build/libkalun (absolute: its file names
 * the tree's library by the folder it was found in),
 *   cc app.c $(pkg-config --cflags --libs libkalun) \
 *     -Wl,-rpath,$(pkg-config --variable=libdir libkalun)
 * whose rpath lets the program find the library when it runs.
 *
 * The bus. kalunConnect() opens the system bus: the one that
 * DBUS_SYSTEM_BUS_ADDRESS names (a private bus such as scripts/private-bus
 * starts, for instance), else the machine's own. The service must run on
 * it, owning its name com.tovi.Kalun1.
 *
 * Errors. Every call that can fail takes, as its last argument, the address
 * of a kalunError pointer (or NULL to learn nothing). Pass a location that
 * holds NULL; after a failure free the record with kalunClearError(). A call
 * reports failure by returning false, NULL, or the failure value named with
 * it. Codes: positive errno values for what the library found (EINVAL bad
 * argument, ENOMEM, ENODEV no such device, ETIMEDOUT, EDEADLK: see
 * "Callbacks" below) and for a call on the bus that failed, with the bus's
 * message; the service's own negative codes with its message: -1 job
 * not queued or failed, -2 model not loaded, -3 file descriptor, -4 model
 * not found, -5 another session's private model, -7 session not created,
 * -9 device index beyond the service's list, -11 model not deleted, -13
 * library version refused, -14 tensor buffers not allocated, 75 a size out
 * of range; and -6 (KALUN_ERROR_CONNECTION_CLOSED) for every request still
 * waiting when the connection closed. Without a service, kalunConnect()
 * fails with 2 (ENOENT) "Could not open bus: No such file or directory"
 * when there is no bus at the address, with 111 (ECONNREFUSED) "Could not
 * open bus: Connection refused" when a bus socket is left there with no
 * bus behind it (its bus daemon killed, say), and with 113 (EHOSTUNREACH)
 * "Could not create session: The name com.tovi.Kalun1 was not provided by
 * any .service files" when nothing owns that name on the bus.
 *
 * Ownership. What a call hands out stays the library's until it is given
 * back through the destroy call named with it; destroy calls take the
 * address of the pointer and set it to NULL. Pointers into a record (names,
 * dims, map values) are valid until that record is changed or destroyed.
 * Arrays of tensors made by the library hold a NULL entry after the last.
 *
 * Synchronous and asynchronous calls. A call whose name ends in Async
 * returns true once the request is sent; its callback then runs exactly
 * once, with the result or the error. The form without Async waits for the
 * same answer for at most one hour and then fails with ETIMEDOUT (the
 * request may still run in the service; its late answer is dropped).
 *
 * Threads. A connection may be used from several threads at once, except
 * that kalunDisconnect() must not overlap any other call on it.
 *
 * Callbacks run on the connection's own thread "kalunbusproc", one at a
 * time; while one runs, no other answer of that connection is delivered, so
 * keep callbacks short. The error record a callback receives is freed when
 * it returns: copy what you need. From inside a callback, any call of this
 * header may be made except those that wait for an answer of the same
 * connection, which that thread itself would have to deliver:
 * kalunLoadModel (every form), kalunDeleteModel, kalunRunJob and
 * kalunRunInference (every form), kalunAllocModelInputs/Outputs,
 * kalunDestroyTensors with tracked tensors, and kalunDisconnect. Made there,
 * they fail at once with EDEADLK and change nothing; use the asynchronous
 * forms instead, or hand the work to another thread. On another connection
 * the same calls wait as usual.
 *
 * Programs written for an older interface may define KALUN_API_VERSION to 1
 * or 2 before including this header: the load, job and tensor-destroy calls
 * then take the arguments of that interface.
 */
#ifndef LIBKALUN_H
#define LIBKALUN_H

#include <limits.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KALUN_TENSOR_MAX_DIMS 12
#define KALUN_INVALID_FD INT_MIN

/* Codes that the library itself uses besides errno values and the service's
 * negative result codes. */
#define KALUN_ERROR_CONNECTION_CLOSED (-6)
#define KALUN_ERROR_MODEL_NOT_FOUND (-4)

typedef struct kalunError {
	int32_t code;
	char *msg;
} kalunError;

typedef struct kalunConnection kalunConnection;
typedef struct kalunDevice kalunDevice;
typedef struct kalunModel kalunModel;
typedef struct kalunTensor kalunTensor;
typedef struct kalunJobRequest kalunJobRequest;
typedef struct kalunMap kalunMap;

typedef enum kalunTensorDataType {
	KALUN_TENSOR_DATA_TYPE_INVALID = 0,
	KALUN_TENSOR_DATA_TYPE_UNSPECIFIED = 1,
	KALUN_TENSOR_DATA_TYPE_BOOL = 2,
	KALUN_TENSOR_DATA_TYPE_UINT8 = 3,
	KALUN_TENSOR_DATA_TYPE_INT8 = 4,
	KALUN_TENSOR_DATA_TYPE_INT16 = 6,
	KALUN_TENSOR_DATA_TYPE_INT32 = 8,
	KALUN_TENSOR_DATA_TYPE_INT64 = 10,
	KALUN_TENSOR_DATA_TYPE_FLOAT16 = 11,
	KALUN_TENSOR_DATA_TYPE_FLOAT32 = 12,
} kalunTensorDataType;

typedef enum kalunTensorLayout {
	KALUN_TENSOR_LAYOUT_INVALID = 0,
	KALUN_TENSOR_LAYOUT_UNSPECIFIED = 1,
	KALUN_TENSOR_LAYOUT_NHWC = 2,
	KALUN_TENSOR_LAYOUT_NCHW = 3,
	KALUN_TENSOR_LAYOUT_420SP = 4,
} kalunTensorLayout;

#define KALUN_FD_PROP_READWRITE 1u
#define KALUN_FD_PROP_MAP 2u
#define KALUN_FD_PROP_DMABUF 4u

#define KALUN_MODEL_ACCESS_PRIVATE 1
#define KALUN_MODEL_ACCESS_PUBLIC 2

/* Chip ids of the service's units. */
#define KALUN_CHIP_DEBUG 1
#define KALUN_CHIP_CPU 2
#define KALUN_CHIP_LIBYUV 11

typedef struct kalunTensorDims {
	uint64_t dims[KALUN_TENSOR_MAX_DIMS];
	size_t len;
} kalunTensorDims;

typedef struct kalunTensorPitches {
	uint64_t pitches[KALUN_TENSOR_MAX_DIMS];
	size_t len;
} kalunTensorPitches;

/* Callback of a load: on success model is the caller's (free it with
 * kalunDestroyModel), on failure it is NULL and error says why. */
typedef void (*kalunLoadModelCallback)(kalunModel *model, void *userData, kalunError *error);
/* Callback of a job: error is NULL on success; the outputs then hold the
 * results. */
typedef void (*kalunRunJobCallback)(void *userData, kalunError *error);

/* Errors */
/* Frees the record and sets *error to NULL; NULL does nothing. */
void kalunClearError(kalunError **error);

/* Connection */
/* Opens a session in the service over the system bus; *conn is NULL on
 * failure. Free it with kalunDisconnect. */
bool kalunConnect(kalunConnection **conn, kalunError **error);
/* Ends the session: every request still waiting gets its callback with -6
 * before this returns, the service forgets the session's private models and
 * buffers, and *conn becomes NULL. Everything the connection handed out
 * (devices) goes with it. Returns true, except from a callback of this
 * connection (EDEADLK, the connection stays). */
bool kalunDisconnect(kalunConnection **conn, kalunError **error);
/* The number of sessions the service holds, all clients together. Waits for
 * the system bus. */
bool kalunGetNumSessions(kalunConnection *conn, uint64_t *numSessions, kalunError **error);

/* Devices: the service's units ("cpu-tflite", "cpu-proc"), read once when
 * connecting. They belong to the connection and stay valid until
 * kalunDisconnect; do not free them. */
/* The connection's own array of its devices and their count. */
const kalunDevice *const *kalunListDevices(kalunConnection *conn, size_t *numDevices, kalunError **error);
/* The device of that name (at most 31 characters) and instance; ENODEV when
 * there is none. */
const kalunDevice *kalunGetDevice(kalunConnection *conn, const char *name, uint32_t instance,
                                  kalunError **error);
/* The device's name, valid as long as the device. */
const char *kalunGetDeviceName(const kalunDevice *dev, kalunError **error);
bool kalunGetDeviceInstance(const kalunDevice *dev, uint32_t *instance, kalunError **error);

/* Chips: the older way of choosing a device, through the connection's
 * current device (the first one after connecting). */
/* A new array of every device's chip id, in device order; free() it. */
bool kalunListChips(kalunConnection *conn, int32_t **chips, size_t *numChips, kalunError **error);
bool kalunGetChipType(kalunConnection *conn, int32_t *chipType, kalunError **error);
/* A constant text naming the chip id; never NULL, never to be freed. */
const char *kalunGetChipName(int32_t chip);
/* The current device's index in kalunListDevices' array. */
bool kalunGetChipId(kalunConnection *conn, uint64_t *chipId, kalunError **error);
bool kalunSetChipId(kalunConnection *conn, uint64_t chipId, kalunError **error);
/* Makes the first device of that chip id current. */
bool kalunSetChip(kalunConnection *conn, int32_t chip, kalunError **error);

/* Models
 *
 * Loading sends the file's whole content from its start: fd stays the
 * caller's, and may be closed once the call returned, but the service reads
 * through the same file position, so leave the position alone until the
 * load is answered. A device that takes its model from parameters alone
 * ("cpu-proc") is given fd -1 and params. params stays the caller's. access
 * is KALUN_MODEL_ACCESS_PRIVATE (only this session may run or delete it; it
 * goes with the session) or KALUN_MODEL_ACCESS_PUBLIC (any session may; it
 * stays until deleted). The kalunModel handed back is the caller's snapshot:
 * kalunDestroyModel frees it and leaves the model loaded in the service,
 * kalunDeleteModel unloads it. */
/* dev is one of conn's devices. True once sent; callback then runs once. */
bool kalunLoadModelAsync(kalunConnection *conn, int fd, const kalunDevice *dev, int32_t access,
                         const char *name, const kalunMap *params, kalunLoadModelCallback callback,
                         void *userData, kalunError **error);
/* The same, waiting for the answer: a new model or NULL. */
kalunModel *kalunLoadModel(kalunConnection *conn, int fd, const kalunDevice *dev, int32_t access,
                           const char *name, const kalunMap *params, kalunError **error);
/* Older forms: the device of chip id chip and instance 0 (2), or the
 * connection's current device and no parameters (1). */
bool kalunLoadModelAsync_API_VERSION_2(kalunConnection *conn, int fd, int32_t chip, int32_t access,
                                       const char *name, const kalunMap *params,
                                       kalunLoadModelCallback callback, void *userData, kalunError **error);
kalunModel *kalunLoadModel_API_VERSION_2(kalunConnection *conn, int fd, int32_t chip, int32_t access,
                                         const char *name, const kalunMap *params, kalunError **error);
bool kalunLoadModelAsync_API_VERSION_1(kalunConnection *conn, int fd, int32_t access, const char *name,
                                       kalunLoadModelCallback callback, void *userData, kalunError **error);
kalunModel *kalunLoadModel_API_VERSION_1(kalunConnection *conn, int fd, int32_t access, const char *name,
                                         kalunError **error);
/* Every model loaded in the service, of every session, private ones too: a
 * new NULL-terminated array of new records; free it with
 * kalunDestroyModels(&models, *numModels). Waits for the system bus. */
kalunModel **kalunGetModels(kalunConnection *conn, size_t *numModels, kalunError **error);
/* A new record of one model (free it with kalunDestroyModel); code -4 when
 * the service has no model of that id. */
kalunModel *kalunGetModel(kalunConnection *conn, uint64_t modelId, kalunError **error);
/* Unloads the model in the service and waits for that; the record stays
 * the caller's. */
bool kalunDeleteModel(kalunConnection *conn, const kalunModel *model, kalunError **error);
void kalunDestroyModel(kalunModel **model);
/* Destroys the first numModels records and the array. */
void kalunDestroyModels(kalunModel ***models, size_t numModels);
/* Accessors. For a NULL model they fail with UINT64_MAX (the id), NULL (the
 * device, the name, the arrays) or 0. The device is the connection's: valid
 * until the connection that loaded or listed the model is disconnected,
 * even while the record lives on. The name belongs to the record. The size
 * is that of the model file sent (0 for a model made of parameters). */
uint64_t kalunGetModelId(const kalunModel *model, kalunError **error);
int32_t kalunGetModelChip(const kalunModel *model, kalunError **error);
const kalunDevice *kalunGetModelDevice(const kalunModel *model, kalunError **error);
uint64_t kalunGetModelSize(const kalunModel *model, kalunError **error);
const char *kalunGetModelName(const kalunModel *model, kalunError **error);
int32_t kalunGetModelAccess(const kalunModel *model, kalunError **error);
size_t kalunGetModelNumInputs(const kalunModel *model, kalunError **error);
size_t kalunGetModelNumOutputs(const kalunModel *model, kalunError **error);
/* A new array of each input's (output's) byte size, in order, its count in
 * *numInputs (*numOutputs) when not NULL; the caller free()s it. */
size_t *kalunGetModelInputByteSizes(const kalunModel *model, size_t *numInputs, kalunError **error);
size_t *kalunGetModelOutputByteSizes(const kalunModel *model, size_t *numOutputs, kalunError **error);
/* New tensors described as the model's inputs (outputs), without buffers:
 * give each one your descriptor with kalunSetTensorFd (and its size and
 * offset). Free them with kalunDestroyTensors. */
kalunTensor **kalunCreateModelInputs(const kalunModel *model, size_t *numTensors, kalunError **error);
kalunTensor **kalunCreateModelOutputs(const kalunModel *model, size_t *numTensors, kalunError **error);

/* Tensors
 *
 * A tensor describes one input or output (data type, layout, dims, pitches,
 * byte size) and names the buffer holding its bytes: a descriptor, its size
 * (0 unknown), the offset of the bytes in it and how the service may reach
 * it (KALUN_FD_PROP_*: READWRITE by read and write, MAP by mapping it, and
 * DMABUF for a dma-buf, whose CPU access is bracketed by cache syncs). The
 * service's devices need READWRITE or MAP; they map when they may.
 * A tensor does not own a descriptor given with kalunSetTensorFd: close it
 * after the tensor is destroyed. */
/* numTensors new tensors with no buffer (fd -1, fd properties READWRITE). */
kalunTensor **kalunCreateTensors(size_t numTensors, kalunError **error);
/* Frees the tensors and the array and asks the service to release the
 * buffers of tracked tensors, waiting for that when there are any (from a
 * callback of conn: EDEADLK, and the array is left as it was). The tensors
 * are freed even when the service cannot be reached. */
bool kalunDestroyTensors(kalunConnection *conn, kalunTensor ***tensors, size_t numTensors,
                         kalunError **error);
/* The first interface's form, kept for programs built against it: frees
 * the tensors only, so the service keeps the buffers of tracked tensors
 * until the connection ends. */
void kalunDestroyTensors_API_VERSION_1(kalunTensor ***tensors, size_t numTensors);
/* Has the service keep this tensor's buffer (its own duplicate and mapping)
 * from the first job that names it until kalunDestroyTensors with the
 * connection, or the connection's end, so repeated jobs do not map it
 * again. The descriptor, fd size, offset and fd properties are then fixed.
 * A session holds at most 64 kept buffers. */
bool kalunTrackTensor(kalunConnection *conn, kalunTensor *tensor, kalunError **error);
/* New tensors described as the model's inputs (outputs), each with a buffer
 * of its byte size that the service allocated (a memfd that can be read,
 * written and mapped: fdPropFlags may ask for READWRITE and MAP, not DMABUF;
 * params must be NULL) and keeps between jobs, as a tracked tensor. Write the
 * input bytes through kalunGetTensorFd (pwrite or mmap) and read the results
 * the same way. Use them when the data is not already in a buffer of your
 * own; for a frame already in a buffer, describe that buffer instead
 * (kalunCreateModelInputs, kalunSetTensorFd) and spare a copy. The
 * descriptors belong to the tensors: kalunDestroyTensors (with the
 * connection) closes them and releases the buffers. Counts toward the 64
 * kept buffers. */
kalunTensor **kalunAllocModelInputs(kalunConnection *conn, const kalunModel *model, uint32_t fdPropFlags,
                                    size_t *numTensors, const kalunMap *params, kalunError **error);
kalunTensor **kalunAllocModelOutputs(kalunConnection *conn, const kalunModel *model, uint32_t fdPropFlags,
                                     size_t *numTensors, const kalunMap *params, kalunError **error);
/* Setters copy their argument; getters of dims, pitches and the name return
 * the tensor's own, valid until it is destroyed (a setter changes what they
 * point to). Getters fail with NULL, 0 or KALUN_INVALID_FD on a NULL
 * tensor, kalunGetTensorFdOffset with -1. */
bool kalunSetTensorDims(kalunTensor *tensor, const kalunTensorDims *dims, kalunError **error);
const kalunTensorDims *kalunGetTensorDims(const kalunTensor *tensor, kalunError **error);
bool kalunSetTensorPitches(kalunTensor *tensor, const kalunTensorPitches *pitches, kalunError **error);
const kalunTensorPitches *kalunGetTensorPitches(const kalunTensor *tensor, kalunError **error);
bool kalunSetTensorDataType(kalunTensor *tensor, kalunTensorDataType type, kalunError **error);
kalunTensorDataType kalunGetTensorDataType(const kalunTensor *tensor, kalunError **error);
bool kalunSetTensorLayout(kalunTensor *tensor, kalunTensorLayout layout, kalunError **error);
kalunTensorLayout kalunGetTensorLayout(const kalunTensor *tensor, kalunError **error);
bool kalunSetTensorFd(kalunTensor *tensor, int fd, kalunError **error);
int kalunGetTensorFd(const kalunTensor *tensor, kalunError **error);
bool kalunSetTensorFdSize(kalunTensor *tensor, size_t size, kalunError **error);
bool kalunGetTensorFdSize(const kalunTensor *tensor, size_t *size, kalunError **error);
bool kalunSetTensorFdOffset(kalunTensor *tensor, int64_t offset, kalunError **error);
int64_t kalunGetTensorFdOffset(const kalunTensor *tensor, kalunError **error);
bool kalunSetTensorFdProps(kalunTensor *tensor, uint32_t fdPropFlags, kalunError **error);
bool kalunGetTensorFdProps(const kalunTensor *tensor, uint32_t *fdPropFlags, kalunError **error);
const char *kalunGetTensorName(const kalunTensor *tensor, kalunError **error);
bool kalunGetTensorByteSize(const kalunTensor *tensor, size_t *byteSize, kalunError **error);

/* Jobs
 *
 * A job request holds copies of the model's id and device, of the tensors
 * and of the parameters: the caller's own may be changed or destroyed once
 * it is made. It may be run any number of times; free it with
 * kalunDestroyJobRequest. The numbers of inputs and outputs must be the
 * model's. */
kalunJobRequest *kalunCreateJobRequest(const kalunModel *model, kalunTensor **inputs, size_t numInputs,
                                       kalunTensor **outputs, size_t numOutputs, const kalunMap *params,
                                       kalunError **error);
kalunJobRequest *kalunCreateInferenceRequest(const kalunModel *model, kalunTensor **inputs, size_t numInputs,
                                             kalunTensor **outputs, size_t numOutputs, kalunError **error);
void kalunDestroyJobRequest(kalunJobRequest **jobReq);
bool kalunSetJobRequestInputs(kalunJobRequest *jobReq, kalunTensor **tensors, size_t numTensors,
                              kalunError **error);
bool kalunSetJobRequestOutputs(kalunJobRequest *jobReq, kalunTensor **tensors, size_t numTensors,
                               kalunError **error);
/* Changes the model id only; the device stays the first model's. */
bool kalunSetJobRequestModel(kalunJobRequest *jobReq, const kalunModel *model, kalunError **error);
/* 0 to 100, 50 in a new request. Among this connection's jobs waiting for
 * the same device, a higher priority runs first, equal ones in the order
 * sent; a running job is never interrupted, and the jobs of different
 * connections are taken in the order they were sent. */
bool kalunSetJobRequestPriority(kalunJobRequest *jobReq, uint8_t priority, kalunError **error);
/* Replaces the request's parameters with a copy of params. */
bool kalunSetJobRequestParams(kalunJobRequest *jobReq, const kalunMap *params, kalunError **error);
/* Sends the job; every tensor must name a descriptor. The outputs hold the
 * results once the callback ran without error (kalunRunJob: returned
 * true). The _API_VERSION_2 forms and kalunRunInference first sync the
 * caches of dma-buf tensors, as the second interface did. */
bool kalunRunJobAsync(kalunConnection *conn, const kalunJobRequest *jobReq, kalunRunJobCallback callback,
                      void *userData, kalunError **error);
bool kalunRunJob(kalunConnection *conn, const kalunJobRequest *jobReq, kalunError **error);
bool kalunRunJobAsync_API_VERSION_2(kalunConnection *conn, const kalunJobRequest *jobReq,
                                    kalunRunJobCallback callback, void *userData, kalunError **error);
bool kalunRunJob_API_VERSION_2(kalunConnection *conn, const kalunJobRequest *jobReq, kalunError **error);
bool kalunRunInferenceAsync(kalunConnection *conn, const kalunJobRequest *jobReq,
                            kalunRunJobCallback callback, void *userData, kalunError **error);
bool kalunRunInference(kalunConnection *conn, const kalunJobRequest *jobReq, kalunError **error);

/* Parameter maps: named values of a load, job or allocation, interpreted by
 * the device (see "cpu-proc" below). Keys and string values are 1 to 127
 * characters; a key keeps the type of its first value; setting it again
 * replaces the value. Getters return the map's own value, valid until the key
 * is set again or the map destroyed. */
kalunMap *kalunCreateMap(kalunError **error);
void kalunDestroyMap(kalunMap **map);
bool kalunMapSetStr(kalunMap *map, const char *key, const char *value, kalunError **error);
bool kalunMapSetInt(kalunMap *map, const char *key, int64_t value, kalunError **error);
bool kalunMapSetIntArr2(kalunMap *map, const char *key, int64_t value0, int64_t value1, kalunError **error);
bool kalunMapSetIntArr4(kalunMap *map, const char *key, int64_t value0, int64_t value1, int64_t value2,
                        int64_t value3, kalunError **error);
const char *kalunMapGetStr(const kalunMap *map, const char *key, kalunError **error);
bool kalunMapGetInt(const kalunMap *map, const char *key, int64_t *value, kalunError **error);
const int64_t *kalunMapGetIntArr2(const kalunMap *map, const char *key, kalunError **error);
const int64_t *kalunMapGetIntArr4(const kalunMap *map, const char *key, kalunError **error);

#ifdef __cplusplus
}
#endif

/* The older interfaces under the names a program of that time used. */
#if defined(KALUN_API_VERSION) && KALUN_API_VERSION == 1
#define kalunLoadModelAsync kalunLoadModelAsync_API_VERSION_1
#define kalunLoadModel kalunLoadModel_API_VERSION_1
#define kalunRunJobAsync kalunRunJobAsync_API_VERSION_2
#define kalunRunJob kalunRunJob_API_VERSION_2
#define kalunDestroyTensors kalunDestroyTensors_API_VERSION_1
#elif defined(KALUN_API_VERSION) && KALUN_API_VERSION == 2
#define kalunLoadModelAsync kalunLoadModelAsync_API_VERSION_2
#define kalunLoadModel kalunLoadModel_API_VERSION_2
#define kalunRunJobAsync kalunRunJobAsync_API_VERSION_2
#define kalunRunJob kalunRunJob_API_VERSION_2
#define kalunDestroyTensors kalunDestroyTensors_API_VERSION_1
#endif

/*
 * The image pre-processing device "cpu-proc" (chip id 11, KALUN_CHIP_LIBYUV)
 *
 * It converts, crops and scales one image per job on the CPU. Its model is
 * a description of one input and one output image made from parameters
 * alone: load it with fd -1 and a map of these keys (no other key, and no
 * model file, is accepted):
 *
 *   "image.input.size"        kalunMapSetIntArr2: width, height (pixels)
 *   "image.input.format"      kalunMapSetStr: "nv12", "rgb-interleaved" or
 *                             "rgb-planar"
 *   "image.input.row-pitch"   kalunMapSetInt, optional: bytes from the start
 *                             of one row to the next
 *   "image.output.size", "image.output.format", "image.output.row-pitch":
 *                             the same for the output image
 *
 * A job may carry one key (kalunCreateJobRequest or kalunSetJobRequestParams;
 * any load key in a job is refused, and so is this one at load):
 *
 *   "image.input.crop"        kalunMapSetIntArr4: x, y, width, height of a
 *                             rectangle of the input (pixels)
 *
 * Values, for input and output alike (a load that breaks one fails with
 * code -2 and the reason):
 * - width and height: even, at least 2, below 2147483647;
 * - row pitch P: even, below 2147483647, and at least the width W for "nv12"
 *   and "rgb-planar", at least 3 x W for "rgb-interleaved"; without the key,
 *   exactly that.
 * - formats, with H the height and S the byte size of the image:
 *     "nv12"             H rows of P bytes of luma (W used), then H/2 rows of
 *                        P bytes of interleaved U, V (W used); S = H x P x 3/2
 *     "rgb-interleaved"  H rows of P bytes, each W pixels of bytes R, G, B;
 *                        S = H x P
 *     "rgb-planar"       the planes R, G, B one after the other, each H rows
 *                        of P bytes (W used); S = 3 x H x P
 * - pairs of formats, input to output:
 *     "nv12" to "rgb-interleaved" or "rgb-planar", and "rgb-interleaved" to
 *       "nv12": any sizes, crop allowed;
 *     "nv12" to "nv12", "rgb-interleaved" to "rgb-interleaved": any sizes,
 *       crop allowed, but a job that neither crops nor changes the size fails
 *       ("No operation to be done");
 *     "rgb-planar" to "rgb-interleaved": equal sizes, no crop;
 *     every other pair is refused at load.
 *
 * The model gets one input and one output of data type
 * KALUN_TENSOR_DATA_TYPE_UINT8, described by format as:
 *     "nv12"             KALUN_TENSOR_LAYOUT_420SP, dims [3, H, W],
 *                        pitches [S, H x P, P], name "YUV420SP"
 *     "rgb-interleaved"  KALUN_TENSOR_LAYOUT_NHWC, dims [1, H, W, 3],
 *                        pitches [S, H x P, P, 3], name "RGB_INTERLEAVED"
 *     "rgb-planar"       KALUN_TENSOR_LAYOUT_NCHW, dims [1, 3, H, W],
 *                        pitches [S, S, H x P, P], name "RGB_PLANAR"
 * and byte size S. Each job's buffers must hold S bytes from their offset
 * and allow READWRITE or MAP (MAP is used in place, READWRITE costs a copy
 * each way). kalunCreateModelInputs/Outputs give tensors of exactly this
 * description; kalunAllocModelInputs/Outputs (params NULL) give them buffers.
 *
 * What a job does:
 * - The crop rectangle must lie in the input: 0 <= x < W, 0 <= y < H,
 *   1 <= width <= W - x, 1 <= height <= H - y; without it the whole input
 *   is taken. On "nv12" an odd x or y takes the chroma of the 2 x 2 block
 *   that holds it.
 * - The rectangle is scaled to the output's width and height with bilinear
 *   filtering; the aspect ratio is not kept.
 * - Cropping and scaling run on planar YUV 4:2:0, so an "rgb-interleaved"
 *   image that is cropped or scaled has its colour averaged over 2 x 2
 *   pixels (BT.601 limited range there and back).
 * - When the formats differ the crop and scale come first, in the input's
 *   format, then the conversion: "nv12" to RGB with full-range BT.601
 *   (JPEG) coefficients, RGB to "nv12" with limited-range BT.601.
 * A job the device refuses fails with code -1 and "Could not run job: "
 * followed by the reason.
 *
 * Example: the centred square of a 1920 x 1080 NV12 frame as 300 x 300 RGB.
 *
 *   kalunMap *p = kalunCreateMap(&err);
 *   kalunMapSetIntArr2(p, "image.input.size", 1920, 1080, &err);
 *   kalunMapSetStr(p, "image.input.format", "nv12", &err);
 *   kalunMapSetIntArr2(p, "image.output.size", 300, 300, &err);
 *   kalunMapSetStr(p, "image.output.format", "rgb-interleaved", &err);
 *   const kalunDevice *dev = kalunGetDevice(conn, "cpu-proc", 0, &err);
 *   kalunModel *m = kalunLoadModel(conn, -1, dev, KALUN_MODEL_ACCESS_PRIVATE,
 *                                  "square", p, &err);
 *   kalunMap *crop = kalunCreateMap(&err);
 *   kalunMapSetIntArr4(crop, "image.input.crop", 420, 0, 1080, 1080, &err);
 *   ... inputs and outputs from kalunCreateModelInputs/Outputs, with the
 *   frame's descriptor in the input and 270000 bytes for the output ...
 *   kalunJobRequest *job = kalunCreateJobRequest(m, in, 1, out, 1, crop, &err);
 *   kalunRunJob(conn, job, &err);
 */

#endif /* LIBKALUN_H */
