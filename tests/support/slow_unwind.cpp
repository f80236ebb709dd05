// Linked into the end-to-end programs that run the whole host: GLib and GStreamer allocations that live
// as long as the process are found by their frames, which the slow unwinder shows (the suppressions come
// with the program's library).
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
