#include <brov_client_test_support.h>
