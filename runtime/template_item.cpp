/*
 * Takes each constructor argument by value and moves it into its field, so a template owns its
 * data and outlives the request it was built from.
 */
#include "template_item.h"

#include <utility>

namespace runtime {

TemplateItem::TemplateItem(platform::ItemIdentifier identifier, platform::ItemIdentifier parent, std::string filename,
                           std::optional<platform::UniformType> contentType, platform::ItemVersion version)
    : identifier_(std::move(identifier)),
      parent_(std::move(parent)),
      filename_(std::move(filename)),
      contentType_(std::move(contentType)),
      version_(std::move(version)) {}

}  // namespace runtime
