// CDspSrcDesign: each stage designs its own tables into the kept copy.
#include "DspSrcDesign.h"

CDspSrcDesign::CDspSrcDesign() {
    PAGED_CODE();
    CDspSrcX2::DesignTable(m_afX2Taps);
    CDspSrcX4::DesignTable(m_afX4Taps);
    CDspSrc147To160::DesignTables(&m_afUpTable[0][0], &m_afDownTable[0][0]);
}
