/* The yardstick for process costs under Wine: does nothing and exits. */
int main(void) { return 0; }
