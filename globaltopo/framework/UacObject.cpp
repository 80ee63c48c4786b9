// The one instantiation of the audio object root for IUacObject itself; classes
// built on an extended interface instantiate theirs where they are defined.
#include "UacObject.h"

template class CUacObjectImpl<IUacObject>;
