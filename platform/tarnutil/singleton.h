// CTarnUtilSingleton<T>: one T per process, created on first use and deleted
// by the exit-time clean-up.
#pragma once

#include "cleanup.h"

#include <mutex>

template <class T>
class CTarnUtilSingleton : public CTarnUtilCleanup {
public:
    // The one T of the process, created (and registered for exit-time clean-up)
    // on the first call. Creation is safe from several threads.
    static T& instance()
    {
        std::lock_guard<std::mutex> guard(creationMutex());
        CTarnUtilSingleton<T>*& one = instance_i();
        if (one == nullptr) {
            one = new CTarnUtilSingleton<T>();
            CTarnUtilObjectManager::at_exit(one, nullptr);
        }
        return one->mInstance;
    }

    virtual ~CTarnUtilSingleton() {}

    // Deletes the one object; a later instance() creates a new one.
    virtual void cleanup(void* /*arg*/)
    {
        std::lock_guard<std::mutex> guard(creationMutex());
        if (instance_i() == this) instance_i() = nullptr;
        delete this;
    }

    CTarnUtilSingleton(const CTarnUtilSingleton& other) : CTarnUtilCleanup(), mInstance(other.mInstance) {}
    CTarnUtilSingleton& operator=(const CTarnUtilSingleton& other)
    {
        mInstance = other.mInstance;
        return *this;
    }

protected:
    CTarnUtilSingleton() {}

    static CTarnUtilSingleton<T>*& instance_i() { return singleton_; }

private:
    static std::mutex& creationMutex()
    {
        static std::mutex m;
        return m;
    }

    static CTarnUtilSingleton<T>* singleton_;
    T mInstance;
};

template <class T>
CTarnUtilSingleton<T>* CTarnUtilSingleton<T>::singleton_ = nullptr;
