/* A host of the MSVC ABI: built by clang for x86_64-pc-windows-msvc and
 * linked by lld-link against the MSVC import library tarncascade.lib, with
 * no C runtime at all (none of Visual C++'s is at hand, and MinGW's must not
 * be), so it lives on Windows' own DLLs and its own code. It checks a
 * feature out, lists the checkouts of the account under the name the
 * library records (checked against the system's), asks for candidates,
 * checks the feature in, and leaves a borrow in the store for others to
 * read:
 *
 *   version: 1.0.0
 *   user: the account's logon name
 *   create: TARNCASCADE_SUCCESS
 *   checkout: TARNCASCADE_SUCCESS
 *   borrow: TARNCASCADE_SUCCESS
 *   listed: Pro:1 count 1 by this process
 *   list: TARNCASCADE_SUCCESS
 *   candidates: Pro:1;Suite:1;Basic:1
 *   checkin: TARNCASCADE_SUCCESS
 *   destroy: TARNCASCADE_SUCCESS
 *
 * The exit status is 0 when every call succeeded. */
#include <tarncascade/c.h>

__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* bytes, unsigned long size, unsigned long* written,
                                              void* overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned code);
__declspec(dllimport) unsigned long __stdcall GetCurrentProcessId(void);
__declspec(dllimport) int __stdcall WideCharToMultiByte(unsigned codePage, unsigned long flags,
                                                        const unsigned short* wide, int wideLength, char* narrow,
                                                        int narrowSize, const char* defaultChar, int* usedDefault);
__declspec(dllimport) int __stdcall GetUserNameW(unsigned short* name, unsigned long* size);

/* The compiler may call these for copies and zeroing even without a runtime. */
void* memset(void* target, int value, size_t size)
{
    unsigned char* at = (unsigned char*)target;
    while (size--) *at++ = (unsigned char)value;
    return target;
}

void* memcpy(void* target, const void* source, size_t size)
{
    unsigned char* to = (unsigned char*)target;
    const unsigned char* from = (const unsigned char*)source;
    while (size--) *to++ = *from++;
    return target;
}

static int same_text(const char* a, const char* b)
{
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

static void write_text(const char* text)
{
    unsigned long size = 0, written = 0;
    while (text[size]) ++size;
    WriteFile(GetStdHandle((unsigned long)-11 /* STD_OUTPUT_HANDLE */), text, size, &written, 0);
}

/* Decimal text of a number, into a buffer of at least 12 bytes. */
static const char* decimal(long value, char* buffer)
{
    char digits[12];
    int count = 0, at = 0;
    unsigned long rest = value < 0 ? 0ul - (unsigned long)value : (unsigned long)value;
    do {
        digits[count++] = (char)('0' + rest % 10);
        rest /= 10;
    } while (rest);
    if (value < 0) buffer[at++] = '-';
    while (count) buffer[at++] = digits[--count];
    buffer[at] = '\0';
    return buffer;
}

static int failed;

static void report(const char* what, tarncascade_status status)
{
    write_text(what);
    write_text(": ");
    write_text(tarncascade_status_name(status));
    write_text("\r\n");
    if (status != TARNCASCADE_SUCCESS) failed = 1;
}

static int TARNCASCADE_CALL print_checkout(void* context, const char* feature, const char* process_ids, int ref_count)
{
    char number[12];
    const char* own = (const char*)context;
    write_text("listed: ");
    write_text(feature);
    write_text(" count ");
    write_text(decimal(ref_count, number));
    write_text(" by ");
    write_text(same_text(process_ids, own) ? "this process" : process_ids);
    write_text("\r\n");
    return 0;
}

static int run(void)
{
    tarncascade_util* util = 0;
    unsigned short wide[128];
    unsigned long units = 128;
    char account[256], recorded[256], own[12], candidates[256];
    size_t length = 0;
    tarncascade_status status;

    if (!GetUserNameW(wide, &units) || WideCharToMultiByte(65001u, 0, wide, -1, account, sizeof account, 0, 0) <= 0)
        return 2;
    decimal((long)GetCurrentProcessId(), own);
    recorded[0] = '\0';
    write_text("version: ");
    write_text(tarncascade_version());
    write_text("\r\n");

    /* The name the engine records, by the buffer protocol. */
    status = tarncascade_user_name(0, 0, &length);
    if (status == TARNCASCADE_BUFFER_TOO_SMALL && length < sizeof recorded)
        status = tarncascade_user_name(recorded, length + 1, &length);
    if (status != TARNCASCADE_SUCCESS) {
        report("user", status);
    } else if (same_text(recorded, account)) {
        write_text("user: the account's logon name\r\n");
    } else {
        write_text("user: ");
        write_text(recorded);
        write_text(", not the account's logon name\r\n");
        failed = 1;
    }

    report("create", tarncascade_util_create(&util));
    report("checkout", tarncascade_util_checkout(util, "Pro", "1"));
    /* 2030-06-01 18:00:00 UTC. */
    report("borrow", tarncascade_util_borrow(util, "Suite", 1906567200));
    report("list", tarncascade_list_checkouts(recorded, print_checkout, own));

    /* The buffer protocol: the length first, then the text. */
    status = tarncascade_util_generate_candidates(util, TARNCASCADE_REQUEST_CANDIDATES, "Basic", "1",
                                                  "Basic:1;Pro:1;Suite:1", 0, 0, &length);
    if (status == TARNCASCADE_BUFFER_TOO_SMALL && length < sizeof candidates)
        status = tarncascade_util_generate_candidates(util, TARNCASCADE_REQUEST_CANDIDATES, "Basic", "1", "",
                                                      candidates, length + 1, &length);
    if (status == TARNCASCADE_SUCCESS) {
        write_text("candidates: ");
        write_text(candidates);
        write_text("\r\n");
    } else {
        report("candidates", status);
    }

    report("checkin", tarncascade_util_checkin(util, "Pro", "1"));
    report("destroy", tarncascade_util_destroy(util));
    return failed;
}

void __cdecl host_entry(void) { ExitProcess((unsigned)run()); }
