#pragma once

// Sanitizer settings for test programs that run GStreamer. Include from exactly one source file of the
// program. GLib allocates per-process state in its library constructors and never frees it; those
// allocations are recognised by their `_dl_init` frame, which needs the slow unwinder to be seen. Every
// other leak (ours, through g_malloc or not) is still reported.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\n"; }
