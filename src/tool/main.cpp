// Process start-up: hands the command line to the tool's entry.
#include "rawkeys.h"

#ifdef _WIN32
int wmain(int argc, wchar_t **argv)
#else
int main(int argc, char **argv)
#endif
{
    return rawkeys_main(argc, argv);
}
