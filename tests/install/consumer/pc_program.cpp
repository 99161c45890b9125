// Built with the flags of velmora.pc: loads the client library through the entry table
// and says whether its log-in entry is there.
#include <iostream>

#include "KvoCliStl/FunctionLoader.h"

int main()
{
    const bool loaded = InitFunctionLoader();
    const bool login = GetFunctionLoader().pfInitUserEx != nullptr;
    std::cout << "loaded=" << loaded << " login=" << login << '\n';
    return loaded && login ? 0 : 1;
}
