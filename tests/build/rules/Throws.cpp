// Driver code may not throw.
void Fail() { throw 1; }
