// GLib's default main context served by our main run loop, so that GTK, GIO and D-Bus callbacks
// and the main queue share the main thread without either one polling the other.
#pragma once

namespace platform {

// Attaches GLib's default main context to `RunLoop::main()`; afterwards every way of running the
// main run loop (`run`, `runFor`, `runUntil`, `runPending`) also dispatches GLib's sources as they
// become ready. Idempotent. Main thread only; answers false (with a diagnostic) elsewhere or when
// another thread owns the default context.
bool attachGLibToMainRunLoop();

// True once `attachGLibToMainRunLoop` succeeded.
bool isGLibAttachedToMainRunLoop();

}  // namespace platform
