// Warns with -Wall (unused variable) and with nothing else.
int probe() {
  int unused = 0;
  return 0;
}
