/*
 * Runs the service: main returns whatever KestrandMain returns as the process exit code.
 */
#include "service/KestrandService.h"

int main()
{
    return KestrandMain();
}
