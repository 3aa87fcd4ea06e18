/* Plain mode: whatever the module prints is the response body. */
#include <stdio.h>

int main(int argc, char **argv)
{
    printf("Hello, world! This page was printed by a WebAssembly module.\n");
    for (int i = 1; i < argc; ++i) printf("WasmArg %d: %s\n", i, argv[i]);
    return 0;
}
