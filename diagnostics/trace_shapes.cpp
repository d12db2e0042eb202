// The catalogue expanded into the driver's lookup table. Well-formedness (known units, numbers in
// range, no event listed twice) is checked at compile time; an event with more values than
// CvTraceMaxEventValues does not compile.
#include "trace_shapes.h"

namespace {

// Each value kind expands to its enumerator and a comma, so an event's Values become a list of
// kinds that CvTraceKindEnd then closes.
#define CV_SHAPE_KIND(Kind, Name) CvTraceKind##Kind,
#define CV_SHAPE_EVENT(Unit, Number, Level, Name, Values)                                                    \
    {CvTraceUnit##Unit, Number, CvTraceLevel##Level, {Values CvTraceKindEnd}},

constexpr CvTraceEventShape Shapes[] = {CV_TRACE_CATALOGUE(CV_SHAPE_EVENT, CV_SHAPE_KIND)};

#undef CV_SHAPE_EVENT
#undef CV_SHAPE_KIND

// NoShape marks an empty index slot, so every real position must stay below it to fit in a byte
// and never be mistaken for the marker.
constexpr ULONG ShapeCount = sizeof(Shapes) / sizeof(Shapes[0]);
constexpr ULONG NumbersPerUnit = CvTraceLastEventNumber - CvTraceFirstEventNumber + 1;
constexpr UCHAR NoShape = 0xFF;
static_assert(ShapeCount < NoShape, "the index holds shape positions in a byte");

struct ShapeIndex {
    UCHAR Position[CvTraceUnitCount][NumbersPerUnit];
};

// Every slot starts as NoShape, then each shape's position is stored at its unit and its number
// minus CvTraceFirstEventNumber. A duplicate would silently overwrite an earlier one, which is why
// the check below must pass before this index is built.
constexpr ShapeIndex BuildIndex() {
    ShapeIndex index{};
    for (ULONG unit = 0; unit < CvTraceUnitCount; ++unit) {
        for (ULONG slot = 0; slot < NumbersPerUnit; ++slot) {
            index.Position[unit][slot] = NoShape;
        }
    }
    for (ULONG i = 0; i < ShapeCount; ++i) {
        index.Position[Shapes[i].Unit][Shapes[i].Number - CvTraceFirstEventNumber] = (UCHAR)i;
    }
    return index;
}

constexpr bool CatalogueIsWellFormed() {
    bool seen[CvTraceUnitCount][NumbersPerUnit] = {};
    for (ULONG i = 0; i < ShapeCount; ++i) {
        const CvTraceEventShape& shape = Shapes[i];
        if (shape.Unit >= CvTraceUnitCount || shape.Number < CvTraceFirstEventNumber ||
            shape.Number > CvTraceLastEventNumber) {
            return false;
        }
        if (seen[shape.Unit][shape.Number - CvTraceFirstEventNumber]) {
            return false;
        }
        seen[shape.Unit][shape.Number - CvTraceFirstEventNumber] = true;
    }
    return true;
}
static_assert(CatalogueIsWellFormed(), "every event once, with a known unit and number");

constexpr ShapeIndex Index = BuildIndex();

} // namespace

// The range test keeps out-of-range arguments from indexing past the table. For example, a Number
// equal to CvTraceFirstEventNumber reads slot 0.
const CvTraceEventShape* CvTraceFindShape(ULONG Unit, ULONG Number) {
    if (Unit >= CvTraceUnitCount || Number < CvTraceFirstEventNumber || Number > CvTraceLastEventNumber) {
        return nullptr;
    }
    UCHAR position = Index.Position[Unit][Number - CvTraceFirstEventNumber];
    return position == NoShape ? nullptr : &Shapes[position];
}
