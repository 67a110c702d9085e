// Linked into ThreadSanitizer builds only. Built in rather than read from TSAN_OPTIONS so that it
// also holds for the runs whose environment the tests build from scratch (the keyring sessions).

// libstdc++ is not instrumented either: when an upload's error travels as an exception_ptr from
// the S3 loop to the waiting thread, the atomic count that orders the last release after the
// reader's copies is invisible, and the release looks like a race with them.
// GLib's D-Bus worker thread ("gdbus", started by libsecret) and the main thread share GLib's own
// allocator and locks, which ThreadSanitizer cannot see into in the uninstrumented libraries.
extern "C" const char* __tsan_default_suppressions() {
  return "race:std::__exception_ptr::exception_ptr::_M_release\n"
         "race:libglib-2.0.so\n"
         "race:libgio-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libsecret-1.so\n"
         "called_from_lib:libglib-2.0.so\n"
         "called_from_lib:libgio-2.0.so\n"
         "called_from_lib:libgobject-2.0.so\n"
         "called_from_lib:libsecret-1.so\n";
}
