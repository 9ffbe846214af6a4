// The smallest program that starts and exits: the floor for start-up time.
int main(void) { return 0; }
