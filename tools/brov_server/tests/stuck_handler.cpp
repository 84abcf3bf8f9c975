// A handler plug-in whose task never ends, whatever pause or cancel say: a
// stand-in for a handler blocked where nothing reaches it, which the
// server's stop must not wait on for ever.
#include <brov_base.h>

#include <QThread>

#include <cstdio>

namespace {

class StuckHandler : public BROV::BrovBase
{
public:
    bool process() override
    {
        std::printf("handler stuck\n");
        std::fflush(stdout);
        for (;;)
            QThread::sleep(1);
    }
    bool pause() override { return true; }
    bool cancel() override { return true; }
};

} // namespace

extern "C" Q_DECL_EXPORT BROV::BrovBase* create()
{
    return new StuckHandler();
}

extern "C" Q_DECL_EXPORT void destroy(BROV::BrovBase* handler)
{
    delete handler;
}
