// SPDX-License-Identifier: Apache-2.0
// The one place through which the diagnostic lines of the library and of the host runtime
// pass: each is handed, as one line without its newline, to quvcuda::message, which gives
// it to the hook set with quvcuda::set_message_hook, or else writes it to the stream of its
// kind followed by a newline.
//
// Kinds and their streams (the default):
//   launch        stderr  a refused or failed launch: the grid's configuration, a pointer
//                         argument, a block that failed ("quvcuda host runtime: ...")
//   device_assert stderr  a failed assert in a kernel
//   fault         stderr  a device thread that faulted (SIGSEGV) or overflowed its fiber
//                         stack; the process ends right after
//   runtime       stderr  other lines of the host runtime (__trap() outside a kernel)
//   library       stdout  the library's error lines: cuda_errortrap's, "quvcu::<op> error: ..."
//   array_file    stdout  fwrite_ndarray's and fread_ndarray's lines
//
// A line of kind `fault` is handed over inside the SIGSEGV handler, on the faulting thread:
// a hook must then use async-signal-safe calls only (write(2), not printf or malloc).
#pragma once

namespace quvcuda {

enum class message_kind { launch, device_assert, fault, runtime, library, array_file };

// Receives each line (without its newline) and its kind; `user` is what set_message_hook got.
using message_hook = void (*)(message_kind kind, const char* line, void* user);

// Sets the hook for every thread (null restores the default: each kind on its stream).
void set_message_hook(message_hook hook, void* user = nullptr);

// Hands one line to the hook, or writes it as the default does.
void message(message_kind kind, const char* line);

// What the default does: writes the line and a newline to the kind's stream (stdio for the
// streams of every kind but `fault`, which is one write(2) to file descriptor 2). A hook may
// call it to keep the default output.
void write_message(message_kind kind, const char* line);

// The kind's name: "launch", "device_assert", "fault", "runtime", "library", "array_file".
const char* message_kind_name(message_kind kind);

}  // namespace quvcuda
