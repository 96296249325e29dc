/* The ssh.exe and scp.exe of the deny shim folder. CreateProcess adds only ".exe" to a name
   without an extension and never reads PATHEXT, so a program that starts ssh by name (Python's
   subprocess, Node's spawn, Rust's Command, plain C) would pass over the batch stubs and find
   the system's ssh further down PATH; this one is found first. It ends with exit code 1 and
   writes nothing. Built without the C runtime, it is a few kilobytes, embedded in
   orvanesandbox.exe and written out with the other stubs. */
#include <windows.h>

void deny_stub_entry(void) {
    ExitProcess(1);
}
