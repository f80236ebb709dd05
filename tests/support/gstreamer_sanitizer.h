#pragma once

// Sanitizer settings for test programs that run GStreamer. Several source files of one program may
// include it: the definitions are weak, so the linker keeps one of the identical copies. GLib,
// GStreamer and OpenSSL keep some allocations for the life of the process by design (library
// constructors, interned strings, the plugin registry read by gst_init, the random generators and the
// per-thread error queues OpenSSL keeps for the DTLS threads, which are freed only when such a thread
// exits, and GStreamer's pooled threads may outlive the test); those are recognised by their frames,
// which needs the slow unwinder to be seen. Every other leak (ours, through g_malloc or not) is still
// reported. The slow unwinder costs most of a streaming process's time when it walks the default 30
// frames of every allocation; the frames named below and our own callers lie within the first twelve.
extern "C" __attribute__((weak)) const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0:malloc_context_size=12";
}
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
  return "leak:_dl_init\n"
         "leak:g_intern_string\n"
         "leak:g_intern_static_string\n"
         "leak:gst_init_check\n"
         "leak:RAND_get0_private\n"
         "leak:RAND_get0_public\n"
         "leak:ERR_clear_error\n"
         "leak:ERR_new\n"
         "leak:ERR_set_mark\n"
         "leak:ERR_peek_error\n"
         "leak:ERR_get_error\n";
}
