// Planted: GNU statement expression and conditional with an omitted operand. The extension
// scan must refuse them.
int Pick(int a, int b) {
    int larger = ({ a > b ? a : b; });
    return larger ?: b;
}
