// Source annotations: documentation only, they expand to nothing.
#pragma once

#define _In_
#define _In_opt_
#define _In_z_
#define _In_opt_z_
#define _Out_
#define _Out_opt_
#define _Inout_
#define _Inout_opt_
// The preprocessor drops the argument, so it may name a parameter declared later in the list, and
// a wrong size here goes unnoticed by the compiler.
#define _In_reads_(n)
#define _In_reads_bytes_(n)
#define _In_reads_opt_(n)
#define _Out_writes_(n)
#define _Out_writes_bytes_(n)
#define _Out_writes_opt_(n)
#define _Out_writes_bytes_to_(n, m)
#define _Out_writes_bytes_to_opt_(n, m)
#define _Out_writes_to_opt_(n, m)
#define _Outptr_
#define _Outptr_opt_
#define _Outptr_result_maybenull_
#define _Outptr_result_bytebuffer_(n)
#define _Must_inspect_result_
#define _Success_(e)
#define _Check_return_
#define _Ret_maybenull_
#define _Function_class_(n)
#define _IRQL_requires_(l)
#define _IRQL_requires_max_(l)
#define _IRQL_requires_same_
#define _Use_decl_annotations_
// The expression is never evaluated, so it must not hold a side effect the code relies on, and it
// checks nothing at run time.
#define _Analysis_assume_(e)
#define _When_(c, a)
#define _Printf_format_string_
#define _Pre_
#define _Post_
