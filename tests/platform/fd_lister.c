// Prints the descriptors open in this process, one per line, in ascending
// order. The folder it lists is one of them: the lowest free descriptor, 3
// when nothing else reached it. It stands in for `ls /proc/self/fd` in the
// tests that start thousands of children: linked statically and without the
// sanitizers, it starts in a fraction of the time of a dynamically loaded ls.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>

static int ascending(const void* a, const void* b) {
  const int x = *(const int*)a;
  const int y = *(const int*)b;
  return (x > y) - (x < y);
}

int main(void) {
  DIR* folder = opendir("/proc/self/fd");
  if (folder == NULL) return 1;
  int descriptors[4096];
  size_t count = 0;
  for (struct dirent* entry; (entry = readdir(folder)) != NULL;) {
    if (entry->d_name[0] == '.') continue;
    if (count == sizeof descriptors / sizeof descriptors[0]) return 1;
    descriptors[count++] = atoi(entry->d_name);
  }
  qsort(descriptors, count, sizeof descriptors[0], ascending);
  for (size_t i = 0; i < count; ++i) printf("%d\n", descriptors[i]);
  return 0;
}
