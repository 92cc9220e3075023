/*
 * Expands the coding macro once for each document type declared in the reporting header, with
 * nested records first and the full report last.
 */
#include "api/Tolvane/Reporting.h"

namespace Tolvane::Components::Schemas {

TOLVANE_DOCUMENT_CODING(Project)
TOLVANE_DOCUMENT_CODING(Projects)
TOLVANE_DOCUMENT_CODING(Metrics)
TOLVANE_DOCUMENT_CODING(Day)
TOLVANE_DOCUMENT_CODING(Breakdown)
TOLVANE_DOCUMENT_CODING(Stage)
TOLVANE_DOCUMENT_CODING(ActionReport)
TOLVANE_DOCUMENT_CODING(Collection)
TOLVANE_DOCUMENT_CODING(Report::optionsPayload)
TOLVANE_DOCUMENT_CODING(Report)

}  // namespace Tolvane::Components::Schemas
