/* A stand-in for the PortAudio library, for the tests of the Windows streamers. It
 * implements the Pa_* functions the engine calls. Capture streams call back from a
 * thread of their own with scripted blocks; playback streams record what is written.
 * Any call can be made to fail once; writes can be held. Stopping or closing a stream
 * while a write is in progress aborts the process, as touching a device under a running
 * call would be undefined. The tests drive it through the fake_pa_* functions (ctypes). */
#include <portaudio.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Replays a script on the input side and keeps a record on the output side, with one set of
   globals shared by all streams. A test resets, loads a script or arms a failure, then lets the
   engine open and start a stream. Pa_StartStream launches deliver() when there is a callback, and
   stopping or closing joins it. The mutex guards the script, the record and the stream flags,
   while the condition variable wakes held writes. */
#define MAX_SAMPLES 65536
#define MAX_BLOCKS 256
#define MAX_WRITTEN (1 << 22)

/* active and stopping are shared with the delivery thread and need the lock; thread_running
   belongs to the caller that starts and stops the stream. */
typedef struct {
  PaStreamCallback* callback;
  void* user;
  int channels;
  int active;
  int stopping;
  int thread_running;
  pthread_t thread;
} FakeStream;

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;

static float samples[MAX_SAMPLES];
static unsigned long block_frames[MAX_BLOCKS];
static int blocks, end_after_blocks, delivered;
static char fail_name[64];
static int fail_code;
static int hold_writes, in_write, writes;
static unsigned char written[MAX_WRITTEN];
static size_t written_size;
static int opened_in, opened_out;
static double opened_rate;
static unsigned long opened_format;
static int opened_callback, open_streams;

/* Takes the armed failure if it is meant for this function. Clearing the code makes it fire once;
   a call under another name leaves it armed. */
static int failing(const char* name) {
  int code = 0;
  pthread_mutex_lock(&lock);
  if (fail_code && strcmp(fail_name, name) == 0) {
    code = fail_code;
    fail_code = 0;
  }
  pthread_mutex_unlock(&lock);
  return code;
}

/* Control. */
void fake_pa_reset(void) {
  pthread_mutex_lock(&lock);
  blocks = end_after_blocks = delivered = 0;
  fail_code = hold_writes = writes = 0;
  written_size = 0;
  opened_in = opened_out = opened_callback = 0;
  pthread_mutex_unlock(&lock);
}

/* Blocks lie end to end in samples: two mono blocks of 160 frames copy 320 floats, and deliver()
   reads the second from offset 160. Blocks past MAX_BLOCKS are dropped. */
void fake_pa_script(const float* data, const unsigned long* frames, int count, int end_after) {
  pthread_mutex_lock(&lock);
  size_t at = 0;
  blocks = count < MAX_BLOCKS ? count : MAX_BLOCKS;
  for (int i = 0; i < blocks; ++i) {
    block_frames[i] = frames[i];
    at += frames[i];
  }
  memcpy(samples, data, (at < MAX_SAMPLES ? at : MAX_SAMPLES) * sizeof(float));
  end_after_blocks = end_after;
  delivered = 0;
  pthread_mutex_unlock(&lock);
}

void fake_pa_fail(const char* name, int code) {
  pthread_mutex_lock(&lock);
  strncpy(fail_name, name, sizeof fail_name - 1);
  fail_code = code;
  pthread_mutex_unlock(&lock);
}

void fake_pa_hold_writes(int hold) {
  pthread_mutex_lock(&lock);
  hold_writes = hold;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
}

int fake_pa_in_write(void) { return __atomic_load_n(&in_write, __ATOMIC_SEQ_CST); }
int fake_pa_writes(void) { return __atomic_load_n(&writes, __ATOMIC_SEQ_CST); }
int fake_pa_delivered(void) { return __atomic_load_n(&delivered, __ATOMIC_SEQ_CST); }
int fake_pa_open_streams(void) { return __atomic_load_n(&open_streams, __ATOMIC_SEQ_CST); }

/* Returns the full size even when the copy is cut to capacity, so a first call with a null out
   tells how much room is needed. */
size_t fake_pa_written(unsigned char* out, size_t capacity) {
  pthread_mutex_lock(&lock);
  size_t n = written_size < capacity ? written_size : capacity;
  if (out) memcpy(out, written, n);
  size_t total = written_size;
  pthread_mutex_unlock(&lock);
  return total;
}

void fake_pa_opened(int* in, int* out, double* rate, unsigned long* format, int* callback) {
  pthread_mutex_lock(&lock);
  *in = opened_in;
  *out = opened_out;
  *rate = opened_rate;
  *format = opened_format;
  *callback = opened_callback;
  pthread_mutex_unlock(&lock);
}

/* The PortAudio API. */
PaError Pa_Initialize(void) { return failing("Pa_Initialize"); }
PaError Pa_Terminate(void) { return paNoError; }

const char* Pa_GetErrorText(PaError code) {
  switch (code) {
    case paNoError: return "Success";
    case paDeviceUnavailable: return "Device unavailable";
    case paInvalidDevice: return "Invalid device";
    case paBadStreamPtr: return "Invalid stream pointer";
    case paTimedOut: return "Wait timed out";
    case paInternalError: return "Internal PortAudio error";
    default: return "Unanticipated host error";
  }
}

PaError Pa_OpenDefaultStream(PaStream** stream, int in, int out, PaSampleFormat format,
                             double rate, unsigned long frames, PaStreamCallback* callback,
                             void* user) {
  (void)frames;
  /* Checked before anything is allocated, so a failed open leaves *stream and the open count
     untouched. */
  int code = failing("Pa_OpenDefaultStream");
  if (code) return code;
  FakeStream* s = calloc(1, sizeof *s);
  if (!s) return paInsufficientMemory;
  s->callback = callback;
  s->user = user;
  s->channels = in;
  pthread_mutex_lock(&lock);
  opened_in = in;
  opened_out = out;
  opened_rate = rate;
  opened_format = format;
  opened_callback = callback != NULL;
  pthread_mutex_unlock(&lock);
  __atomic_add_fetch(&open_streams, 1, __ATOMIC_SEQ_CST);
  *stream = s;
  return paNoError;
}

static void* deliver(void* arg) {
  FakeStream* s = arg;
  size_t at = 0;
  for (int i = 0;; ++i) {
    pthread_mutex_lock(&lock);
    int stop = s->stopping, count = blocks;
    unsigned long frames = i < count ? block_frames[i] : 0;
    pthread_mutex_unlock(&lock);
    if (stop || i >= count) break;
    /* Called without the lock, so the callback may itself use functions that take it. */
    s->callback(samples + at, NULL, frames, NULL, 0, s->user);
    at += frames * (size_t)s->channels;
    __atomic_add_fetch(&delivered, 1, __ATOMIC_SEQ_CST);
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, NULL);
  }
  pthread_mutex_lock(&lock);
  /* Without the flag the stream still counts as active after the script has run out and this
     thread has gone. */
  if (end_after_blocks) s->active = 0;
  pthread_mutex_unlock(&lock);
  return NULL;
}

PaError Pa_StartStream(PaStream* stream) {
  FakeStream* s = stream;
  int code = failing("Pa_StartStream");
  if (code) return code;
  /* Set before the thread exists: it could otherwise see a stopping left by an earlier stop, or
     have its own clearing of active overwritten. */
  pthread_mutex_lock(&lock);
  s->active = 1;
  s->stopping = 0;
  pthread_mutex_unlock(&lock);
  if (s->callback) {
    if (pthread_create(&s->thread, NULL, deliver, s) != 0) return paInternalError;
    s->thread_running = 1;
  }
  return paNoError;
}

/* Joins outside the lock, since deliver() needs it to see stopping. Clearing thread_running lets a
   close follow a stop without a second join. Not for use from the callback, which runs on the
   thread being joined. */
static void end_thread(FakeStream* s) {
  pthread_mutex_lock(&lock);
  s->stopping = 1;
  pthread_mutex_unlock(&lock);
  if (s->thread_running) {
    pthread_join(s->thread, NULL);
    s->thread_running = 0;
  }
}

PaError Pa_StopStream(PaStream* stream) {
  FakeStream* s = stream;
  if (fake_pa_in_write()) abort();
  int code = failing("Pa_StopStream");
  /* An injected failure leaves the stream running. */
  if (code) return code;
  end_thread(s);
  pthread_mutex_lock(&lock);
  s->active = 0;
  pthread_mutex_unlock(&lock);
  return paNoError;
}

/* Shares the failure armed as Pa_StopStream; its own name is never looked up. */
PaError Pa_AbortStream(PaStream* stream) { return Pa_StopStream(stream); }

PaError Pa_CloseStream(PaStream* stream) {
  FakeStream* s = stream;
  if (fake_pa_in_write()) abort();
  /* The code is kept for the return value only: the stream is freed either way, and the caller
     must not use it again. */
  int code = failing("Pa_CloseStream");
  end_thread(s);
  free(s);
  __atomic_sub_fetch(&open_streams, 1, __ATOMIC_SEQ_CST);
  return code;
}

PaError Pa_IsStreamActive(PaStream* stream) {
  FakeStream* s = stream;
  pthread_mutex_lock(&lock);
  int active = s->active;
  pthread_mutex_unlock(&lock);
  return active;
}

PaError Pa_WriteStream(PaStream* stream, const void* buffer, unsigned long frames) {
  (void)stream;
  int code = failing("Pa_WriteStream");
  if (code) return code;
  /* Raised before the lock is taken and lowered after it is released, so the flag covers the whole
     of a held write. */
  __atomic_store_n(&in_write, 1, __ATOMIC_SEQ_CST);
  pthread_mutex_lock(&lock);
  /* Two bytes a sample: 480 stereo frames make 1920 bytes. */
  size_t bytes = frames * 2 * (size_t)(opened_out > 0 ? opened_out : 1);
  if (written_size + bytes <= MAX_WRITTEN) {
    memcpy(written + written_size, buffer, bytes);
    written_size += bytes;
  }
  while (hold_writes) pthread_cond_wait(&changed, &lock);
  /* Counted after the hold, so a held write already shows in fake_pa_written but not yet in
     fake_pa_writes. */
  ++writes;
  pthread_mutex_unlock(&lock);
  __atomic_store_n(&in_write, 0, __ATOMIC_SEQ_CST);
  return paNoError;
}
