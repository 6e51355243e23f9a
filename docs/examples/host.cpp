// A host program: records a checkout of Pro 1, asks for the cascade
// candidates of a request for Basic 1, and checks Pro 1 in again.
#include <tarncascade/tarncascade.h>

#include <cstdio>

int main()
{
    CTarnCascadeUtil cascade;
    tarnCASCADESTATUS status = cascade.UpdateCheckoutsTable(REQUEST_CHECKOUT, "Pro", "1");
    std::printf("checkout: %s\n", tarncascadeStatusName(status));

    TStr candidates;
    cascade.GenerateCandidates(REQUEST_CANDIDATES, "Basic", "1", "Basic:1;Pro:1;Suite:1", candidates);
    std::printf("candidates: %s\n", candidates.c_str());

    status = cascade.UpdateCheckoutsTable(REQUEST_CHECKIN, "Pro", "1");
    std::printf("checkin: %s\n", tarncascadeStatusName(status));
    return status == CASCADE_SUCCESS ? 0 : 1;
}
