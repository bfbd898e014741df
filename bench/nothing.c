/*
 * The yardstick for process costs: does nothing and exits. With an argument
 * it first waits for the end of its input, so that its memory can be read
 * while it lives.
 */
#include <unistd.h>

int main(int argc, char** argv) {
    (void)argv;
    char buffer[64];
    if (argc > 1) {
        while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
        }
    }
    return 0;
}
