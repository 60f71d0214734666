declare module 'virtual:land-outline' {
  /** Land polygons; each ring a flat list of longitude, latitude pairs at 0.1°. */
  const land: number[][][];
  export default land;
}
