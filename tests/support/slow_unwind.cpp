// Linked into the end-to-end programs that run the whole host: GLib and GStreamer allocations that live
// as long as the process are found by their frames, which the slow unwinder shows (the suppressions come
// with the program's library). Twelve frames hold those and our own callers; walking the default 30 for
// every allocation took most of a streaming road's time.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0:malloc_context_size=12"; }
