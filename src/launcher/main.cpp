// Process entry of the launcher (the stage order is built on top of this).
int main() { return 0; }
