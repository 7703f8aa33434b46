#include "Platform/FileProvider/ItemIdentifier.hpp"

namespace corvane::fp {

// The platform's own raw values, so identifiers stored by a host stay meaningful across versions.
const ItemIdentifier& ItemIdentifier::rootContainer() {
    static const ItemIdentifier id("NSFileProviderRootContainerItemIdentifier");
    return id;
}

const ItemIdentifier& ItemIdentifier::workingSet() {
    static const ItemIdentifier id("NSFileProviderWorkingSetContainerItemIdentifier");
    return id;
}

const ItemIdentifier& ItemIdentifier::trashContainer() {
    static const ItemIdentifier id("NSFileProviderTrashContainerItemIdentifier");
    return id;
}

bool ItemIdentifier::isFrameworkContainer() const {
    return *this == rootContainer() || *this == workingSet() || *this == trashContainer();
}

}  // namespace corvane::fp
