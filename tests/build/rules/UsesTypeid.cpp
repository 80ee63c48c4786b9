// Driver code may not use RTTI.
#include <wdm.h>
struct Base { virtual ~Base() {} };
bool IsBase(Base* object) { return &typeid(*object) != nullptr; }
