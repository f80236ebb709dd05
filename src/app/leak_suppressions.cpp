// Compiled into every program that links varnex_app. Under LeakSanitizer, the process-wide caches of
// fontconfig (which Qt's font database fills) and of libdbus (which Qt's bus support and the desktop
// integration of its X11 platform use, and which libdbus frees only on a shutdown call nobody makes)
// live until exit and would read as leaks, failing the run; they are the libraries', not ours. Without
// the sanitizer nothing calls this.
extern "C" const char* __lsan_default_suppressions();
// The program also runs GStreamer for its live sessions: GLib, GStreamer and OpenSSL keep some allocations
// for the life of the process by design (library constructors, interned strings, the plugin registry,
// the DTLS threads' random generators and error queues), recognised by their frames. libnice's UPnP
// support (gupnp) keeps a copy of each interface name it saw come and go, which a cable plugged and
// unplugged during a session shows.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n"
         "leak:_dl_init\n"
         "leak:g_intern_string\n"
         "leak:g_intern_static_string\n"
         "leak:gst_init_check\n"
         "leak:RAND_get0_private\n"
         "leak:RAND_get0_public\n"
         "leak:libgstdtls.so\n"
         "leak:libgupnp-1.6.so\n";
}
