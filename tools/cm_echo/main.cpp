/*
 * Runs `RunEcho` over the service catalog and exits with its result.
 */
#include "ara/com/tools/service_catalog.h"

int main(int argc, char** argv) { return ara::com::tools::RunEcho(ara::com::tools::ServiceCatalog(), argc, argv); }
