INFO Current_Instrument                                                              
NAME             
GEOM   0  Eulerian_4C    
BLFR z-up  
ROT_ORDER xyz
DIST_UNITS mm  
ANGL_UNITS deg 
DATA_ORDERING unknown                       
DET_TYPE  ipsd   0
DIST_DET    0.000
DIM_XZP        0.000   0.000    0    0
GAPS_CA_AN    0.0000  0.0000
WAVE         0.50000
GN_CENTRE    0.00000 0.00000
TILT_ANGLES  0.00000 0.00000 0.00000
RESOL        0.50000
SETTING     1.0   0.0   0.0   0.0   1.0   0.0   0.0   0.0   1.0
NUM_ANG     0
NUM_DISP    0

 => No resolution surface has been provided
DET_OFF     0.0000    0.0000    0.0000
