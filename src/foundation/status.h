#pragma once
// Status results of internal functions, shared by the foundation libraries
// and the server: C_OK for success, C_ERR for failure (the reason, when
// there is one, in errno or an out-parameter).

#define C_OK 0
#define C_ERR -1
