// Compiled into every program that links varnex_app. Under LeakSanitizer, the process-wide caches of
// fontconfig (which Qt's font database fills) and of libdbus (which Qt's bus support and the desktop
// integration of its X11 platform use, and which libdbus frees only on a shutdown call nobody makes)
// live until exit and would read as leaks, failing the run; they are the libraries', not ours. Without
// the sanitizer nothing calls this.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }
