// Where CPython 3.11 records that its finalisation has begun: _PyRuntime._finalizing, at this
// offset in the interpreter's runtime state (_PyRuntime, which the interpreter exports). The layout
// is internal to the interpreter; runtime_state.c checks the offset against the installed header,
// which only C compiles (its atomics are C11's). Shared by C and C++.
#pragma once

#define KAVEL_RUNTIME_FINALIZING_OFFSET 24
