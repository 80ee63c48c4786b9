// Driver code may not include the standard library's containers.
#include <vector>
