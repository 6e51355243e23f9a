// The shared library's own translation unit. The library does nothing when it
// is loaded or unloaded: all of its state is created on first use.
