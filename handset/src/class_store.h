// The platform's class store over the running handset's registry: how
// CoGetClassObject and CoCreateInstance find the servers' class keys. Inside
// libhandset only.
#ifndef HANDSET_CLASS_STORE_H
#define HANDSET_CLASS_STORE_H

namespace handset {

// Installs the store with the platform (again, at each start, in place of
// any other): it reads the registry of whichever handset is running when a
// class is asked for, and answers that none is when none is.
void InstallClassStore();

}  // namespace handset

#endif  // HANDSET_CLASS_STORE_H
