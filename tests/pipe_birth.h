#pragma once

// Linked with --wrap=pipe and --wrap=pipe2: counts the pipes this process
// creates and those whose ends were inheritable at the moment they existed.

namespace pipe_birth {

void reset();
int born();
int bornInheritable();

}  // namespace pipe_birth
