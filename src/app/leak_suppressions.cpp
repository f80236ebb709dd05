// Compiled into every program that links varnex_app. Under LeakSanitizer, fontconfig's process-wide
// caches, which Qt's font database fills and which live until exit, would read as leaks and fail the
// run; they are the library's, not ours. Without the sanitizer nothing calls this.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
