// The runner's own address layout: a traced run turns address randomisation off, as gdb does
// for the programs it starts, so that the addresses a trace log shows (module data, buffers,
// stacks) are the same from run to run and two logs of one program can be compared.
#pragma once

// Turns address randomisation off for this process and runs the runner's executable again
// with the same arguments, so that the new image is laid out without it. Returns (and the run
// goes on as it is) when randomisation is off already, which is what the executed image sees,
// so this happens once; and when the system refuses the change (a seccomp filter) or the
// executable cannot be run again (qemu-user without a binfmt_misc entry for it).
void runWithoutAddressRandomisation(char** argv);
